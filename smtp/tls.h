// TLS on the connection to the relay (OpenSSL): the handshake, and the
// session that smtp/channel.h then sends and receives through.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/channel.h"
#include "smtp/dialogue.h"
#include "smtp/relay.h"
#include "smtp/wait.h"

struct ssl_ctx_st;
struct ssl_session_st;

// What a persistent worker keeps of TLS from one request to the next: the
// context of each file of trusted certificates, loaded once, and the sessions
// each relay offered for resumption, kept apart by tls_session_key so that
// no connection for other settings (another relay, another login) resumes
// them. A relay may issue several on a full handshake and none on a
// resumed one: each is kept, the newest used first, and one that resumed
// is kept again. Nothing of a request's own is in it.
struct TlsReuse {
    TlsReuse() = default;
    TlsReuse(const TlsReuse&) = delete;
    TlsReuse& operator=(const TlsReuse&) = delete;
    ~TlsReuse();
    std::map<std::string, ssl_ctx_st*> contexts;  // by CA file, "" the system's
    // By tls_session_key, each session in its DER form: an SSL_SESSION
    // that has resumed once is not offered again, the same session read
    // anew is.
    std::map<std::string, std::vector<std::string>> sessions;
};

// A text's SHA-256 in hex, so that a key may stand for a secret without
// holding it; "" in a build without TLS.
std::string sha256_hex(std::string_view text);

// The HMAC-SHA-256 of the data under the key, in hex; "" in a build without TLS.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The key of a relay's sessions: its address, the login (the password only
// as a digest) and the certificates trusted.
std::string tls_session_key(const RelayAddress& relay, std::string_view user,
                            std::string_view password, std::string_view ca);

// Where a new session of the connection is kept, while it lasts.
struct SessionSlot {
    TlsReuse* reuse = nullptr;
    std::string key;
};

// The context and the session of one connection, freed with it (a context
// a worker keeps lives on in its TlsReuse).
struct TlsSession {
    ssl_ctx_st* context = nullptr;
    ssl_st* session = nullptr;
    std::string offered;  // the kept session offered (DER), until it resumes
    SessionSlot slot;
    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();
};

// Whether this build has TLS at all.
bool tls_available();

// The handshake on the dialogue's socket within its time-out and unless
// SIGTERM comes: TLS 1.2 at least, the chain verified against the certificates of
// the file ca, else the system's (looked up by hash in its directory), the
// certificate checked for the relay's name (or address) among its
// subjectAltNames only, SNI sent for a
// name. On success the dialogue's channel sends and receives through the
// session. In a traced dialogue: the version, the cipher and the verified
// name, or OpenSSL's reason. With reuse (a persistent worker's), the
// context of ca is made once, and the session kept under session_key is
// offered to the relay for resumption; the relay's new sessions are kept
// there in turn.
bool start_tls(Dialogue& dialogue, TlsSession& tls, const RelayAddress& relay, std::string_view ca,
               TlsReuse* reuse = nullptr, std::string_view session_key = {});

// The handshake alone, on a connected channel, for a peer that is no mail
// server (an HTTPS service): verified as start_tls verifies; on success the
// channel sends and receives through the session.
bool tls_handshake(Channel& channel, TlsSession& tls, const RelayAddress& peer, std::string_view ca,
                   TlsReuse* reuse, std::string_view session_key, Deadline deadline);

// OpenSSL's reason for a failed handshake, for a trace.
std::string tls_failure(const TlsSession& tls);

#if VESTRANO_OPENSSL
// What the session needs after a call that returned result before it can go
// on: the socket readable (POLLIN) or writable (POLLOUT); 0 when it cannot.
short tls_wants(ssl_st* session, int result);
#endif
