#include "smtp/tls.h"

#include <poll.h>

#include <string>

#include "form/listing.h"
#include "form/page.h"

#if VESTRANO_OPENSSL
#include <openssl/err.h>
#include <openssl/evp.h>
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

// Where SSL keeps the slot of its connection, for the new-session callback.
int slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Sessions kept for one relay at most: a relay issues two or so at once.
constexpr std::size_t SESSIONS_MOST = 8;

void keep(std::vector<std::string>& kept, std::string session) {
    if (kept.size() == SESSIONS_MOST) kept.erase(kept.begin());
    kept.push_back(std::move(session));
}

// A session the relay has just offered (in TLS 1.3 after the handshake):
// kept in the worker's reuse beside the others, as its DER form.
int keep_session(ssl_st* session, ssl_session_st* offered) {
    const auto* slot = static_cast<const SessionSlot*>(SSL_get_ex_data(session, slot_index()));
    if (!slot || !slot->reuse) return 0;
    const int size = i2d_SSL_SESSION(offered, nullptr);
    if (size <= 0) return 0;
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_SSL_SESSION(offered, &out) == size) keep(slot->reuse->sessions[slot->key], der);
    return 0;  // OpenSSL frees its own
}

// The newest kept session offered for resumption, taken from the kept ones
// into offered until the handshake says whether it resumed. True when there
// was none or it is set.
bool offer_session(ssl_st* session, std::vector<std::string>& kept, std::string& offered) {
    if (kept.empty()) return true;
    offered = std::move(kept.back());
    kept.pop_back();
    const auto* in = reinterpret_cast<const unsigned char*>(offered.data());
    ssl_session_st* const newest = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(offered.size()));
    const bool set = newest && SSL_set_session(session, newest) == 1;
    SSL_SESSION_free(newest);
    return set;
}

// A context: TLS 1.2 at least, the peer verified against the certificates
// of ca, else the system's.
ssl_ctx_st* new_context(std::string_view ca, bool keeps_sessions) {
    ssl_ctx_st* context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The system's certificates by hash in their directory: one file read,
    // not the whole bundle.
    const std::string file(ca);
    const int trusted =
        ca.empty() ? SSL_CTX_load_verify_locations(context, nullptr, X509_get_default_cert_dir())
                   : SSL_CTX_load_verify_locations(context, file.c_str(), nullptr);
    if (trusted != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    if (keeps_sessions) {
        static_cast<void>(SSL_CTX_set_session_cache_mode(
            context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE));
        SSL_CTX_sess_set_new_cb(context, keep_session);
    }
    return context;
}

// The connection's context: its own, or the one the worker keeps for ca.
ssl_ctx_st* context_for(std::string_view ca, TlsReuse* reuse) {
    if (!reuse) return new_context(ca, false);
    ssl_ctx_st*& kept = reuse->contexts[std::string(ca)];
    if (!kept) kept = new_context(ca, true);
    if (!kept || SSL_CTX_up_ref(kept) != 1) return nullptr;
    return kept;
}

// The session ready for the handshake: whom to trust, whom to expect, and
// with reuse the session to resume.
bool prepare(TlsSession& tls, int fd, const RelayAddress& relay, std::string_view ca,
             TlsReuse* reuse, std::string_view session_key) {
    // No configuration file: every request would read it.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
    tls.context = context_for(ca, reuse);
    if (!tls.context) return false;
    tls.session = SSL_new(tls.context);
    if (!tls.session || SSL_set_fd(tls.session, fd) != 1) return false;
    if (reuse) {
        tls.slot = SessionSlot{reuse, std::string(session_key)};
        if (SSL_set_ex_data(tls.session, slot_index(), &tls.slot) != 1) return false;
        if (!offer_session(tls.session, reuse->sessions[tls.slot.key], tls.offered)) return false;
    }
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
    // A connection freed without close_notify would make OpenSSL forget its
    // session; one kept for resumption is marked closed instead, sending
    // nothing more than the dialogue did.
    if (session && slot.reuse) SSL_set_shutdown(session, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(session);
    SSL_CTX_free(context);
}

bool tls_available() {
    return true;
}

TlsReuse::~TlsReuse() {
    for (const auto& [ca, context] : contexts) SSL_CTX_free(context);
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) size = 0;
    return text::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    // No configuration file, as for TLS: every request would read it.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return {};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size))
        return {};
    return text::hex(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::string tls_session_key(const RelayAddress& relay, std::string_view user,
                            std::string_view password, std::string_view ca) {
    return relay.host + " " + relay.port + " " + std::string(user) + " " + sha256_hex(password) +
           " " + std::string(ca);
}

bool tls_handshake(Channel& channel, TlsSession& tls, const RelayAddress& peer, std::string_view ca,
                   TlsReuse* reuse, std::string_view session_key, Deadline deadline) {
    if (!prepare(tls, channel.fd, peer, ca, reuse, session_key) ||
        !handshake(tls.session, channel, deadline))
        return false;
    channel.tls = tls.session;
    // The session that resumed goes back among the kept ones, behind any new
    // one the relay then offers, as Postfix's own client keeps a session in
    // its cache for every connection: a relay that issues no new ticket on
    // a resumed connection (Postfix issues one, on a full handshake only)
    // takes its one ticket again.
    if (reuse && !tls.offered.empty() && SSL_session_reused(tls.session) == 1)
        keep(reuse->sessions[tls.slot.key], std::move(tls.offered));
    return true;
}

std::string tls_failure(const TlsSession& tls) {
    return failure_reason(tls.session);
}

bool start_tls(Dialogue& dialogue, TlsSession& tls, const RelayAddress& relay, std::string_view ca,
               TlsReuse* reuse, std::string_view session_key) {
    if (!tls_handshake(dialogue.channel, tls, relay, ca, reuse, session_key,
                       reply_deadline(dialogue))) {
        if (dialogue.trace) trace(dialogue.page, "TLS failed: " + failure_reason(tls.session));
        return false;
    }
    if (dialogue.trace)
        trace(dialogue.page, std::string("TLS: ") + SSL_get_version(tls.session) + " " +
                                 SSL_get_cipher_name(tls.session) + ", certificate verified for " +
                                 relay.host);
    return true;
}

#else

TlsSession::~TlsSession() = default;
TlsReuse::~TlsReuse() = default;

std::string sha256_hex(std::string_view) {
    return {};
}

std::string hmac_sha256_hex(std::string_view, std::string_view) {
    return {};
}

std::string tls_session_key(const RelayAddress&, std::string_view, std::string_view,
                            std::string_view) {
    return {};
}

bool tls_available() {
    return false;
}

bool tls_handshake(Channel&, TlsSession&, const RelayAddress&, std::string_view, TlsReuse*,
                   std::string_view, Deadline) {
    return false;
}

std::string tls_failure(const TlsSession&) {
    return "this build has no TLS";
}

// One signature for both builds: with TLS the dialogue's channel changes.
// cppcheck-suppress constParameter
bool start_tls(Dialogue& dialogue, TlsSession&, const RelayAddress&, std::string_view, TlsReuse*,
               std::string_view) {
    if (dialogue.trace) page_write(dialogue.page, "<pre>TLS failed: this build has no TLS</pre>\n");
    return false;
}

#endif
