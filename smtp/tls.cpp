#include "smtp/tls.h"

#include <poll.h>

#include <string>

#include "form/listing.h"
#include "form/page.h"

#if VESTRANO_OPENSSL
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

void trace(Page& page, const std::string& line) {
    page_write(page, "<pre>" + escape_html(line) + "</pre>\n");
}

std::string failure_reason(ssl_st* session) {
    const long verified = session ? SSL_get_verify_result(session) : X509_V_OK;
    if (verified != X509_V_OK) return X509_verify_cert_error_string(verified);
    char reason[256] = "no reason given";
    if (const unsigned long error = ERR_get_error())
        ERR_error_string_n(error, reason, sizeof reason);
    return reason;
}

// The session ready for the handshake: whom to trust, whom to expect.
bool prepare(TlsSession& tls, int fd, const RelayAddress& relay, std::string_view ca) {
    // No configuration file: every request would read it.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
    tls.context = SSL_CTX_new(TLS_client_method());
    if (!tls.context || SSL_CTX_set_min_proto_version(tls.context, TLS1_2_VERSION) != 1)
        return false;
    SSL_CTX_set_verify(tls.context, SSL_VERIFY_PEER, nullptr);
    // The system's certificates by hash in their directory: one file read,
    // not the whole bundle.
    const std::string file(ca);
    const int trusted =
        ca.empty()
            ? SSL_CTX_load_verify_locations(tls.context, nullptr, X509_get_default_cert_dir())
            : SSL_CTX_load_verify_locations(tls.context, file.c_str(), nullptr);
    if (trusted != 1) return false;
    tls.session = SSL_new(tls.context);
    if (!tls.session || SSL_set_fd(tls.session, fd) != 1) return false;
    if (relay.numeric)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.session), relay.host.c_str()) == 1;
    // As browsers and RFC 9525 have it: a name only in the subject's CN names
    // nothing, since a CA that still issues such certificates is a private one.
    SSL_set_hostflags(tls.session,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set_tlsext_host_name(tls.session, relay.host.c_str()) == 1 &&
           SSL_set1_host(tls.session, relay.host.c_str()) == 1;
}

bool handshake(ssl_st* session, const Channel& channel, Deadline deadline) {
    short events = POLLOUT;  // the first wait is where a SIGTERM stops it
    for (;;) {
        if (wait_for(channel.fd, events, deadline, channel.hangup) != Wait::ready) return false;
        const int result = SSL_connect(session);
        if (result == 1) return true;
        events = tls_wants(session, result);
        if (events == 0) return false;
    }
}

}  // namespace

short tls_wants(ssl_st* session, int result) {
    switch (SSL_get_error(session, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
    }
}

TlsSession::~TlsSession() {
    SSL_free(session);
    SSL_CTX_free(context);
}

bool tls_available() {
    return true;
}

bool start_tls(Dialogue& dialogue, TlsSession& tls, const RelayAddress& relay,
               std::string_view ca) {
    const Deadline deadline = reply_deadline(dialogue);
    const int fd = dialogue.channel.fd;
    if (!prepare(tls, fd, relay, ca) || !handshake(tls.session, dialogue.channel, deadline)) {
        if (dialogue.trace) trace(dialogue.page, "TLS failed: " + failure_reason(tls.session));
        return false;
    }
    dialogue.channel.tls = tls.session;
    if (dialogue.trace)
        trace(dialogue.page, std::string("TLS: ") + SSL_get_version(tls.session) + " " +
                                 SSL_get_cipher_name(tls.session) + ", certificate verified for " +
                                 relay.host);
    return true;
}

#else

TlsSession::~TlsSession() = default;

bool tls_available() {
    return false;
}

// One signature for both builds: with TLS the dialogue's channel changes.
// cppcheck-suppress constParameter
bool start_tls(Dialogue& dialogue, TlsSession&, const RelayAddress&, std::string_view) {
    if (dialogue.trace) page_write(dialogue.page, "<pre>TLS failed: this build has no TLS</pre>\n");
    return false;
}

#endif
