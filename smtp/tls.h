// TLS on the connection to the relay (OpenSSL): the handshake, and the
// session that smtp/channel.h then sends and receives through.
#pragma once

#include <string_view>

#include "smtp/channel.h"
#include "smtp/dialogue.h"
#include "smtp/relay.h"
#include "smtp/wait.h"

struct ssl_ctx_st;

// The context and the session of one connection, freed with it.
struct TlsSession {
    ssl_ctx_st* context = nullptr;
    ssl_st* session = nullptr;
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
// name, or OpenSSL's reason.
bool start_tls(Dialogue& dialogue, TlsSession& tls, const RelayAddress& relay, std::string_view ca);

#if VESTRANO_OPENSSL
// What the session needs after a call that returned result before it can go
// on: the socket readable (POLLIN) or writable (POLLOUT); 0 when it cannot.
short tls_wants(ssl_st* session, int result);
#endif
