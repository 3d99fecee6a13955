/*
 * Moves bytes over a non-blocking socket, in clear or through the TLS session when the channel has
 * one. Sending and receiving are loops: wait within the deadline, try, and wait again when the
 * socket or TLS was not ready after all. The last two functions never wait; they serve a
 * connection that lies idle between uses.
 */
#include "smtp/channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#if VESTRANO_OPENSSL
#include <openssl/ssl.h>

#include "smtp/tls.h"
#endif

namespace {

// These errors leave the connection usable: the caller goes back to its wait, which still ends at
// the same deadline.
bool try_again(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

#if VESTRANO_OPENSSL
// TLS may have to read before it can write, so each wait is for what tls_wants last named. The
// text is shortened only after a success, because SSL_write must be retried with the same bytes.
bool tls_send_all(const Channel& channel, std::string_view text, Deadline deadline) {
    short events = POLLOUT;
    while (!text.empty()) {
        if (wait_for(channel.fd, events, deadline, channel.hangup) != Wait::ready) return false;
        const int sent = SSL_write(channel.tls, text.data(), static_cast<int>(text.size()));
        if (sent > 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            // The wait before this write may have been for reading; the next piece starts again
            // with room to write.
            events = POLLOUT;
            continue;
        }
        events = tls_wants(channel.tls, sent);
        if (events == 0) return false;
    }
    return true;
}

Received tls_receive(const Channel& channel, char* buffer, std::size_t size, Deadline deadline,
                     std::size_t& n) {
    // A relay sending with Nagle's algorithm holds a reply until what it
    // sent before (its session tickets, after the handshake) is
    // acknowledged: an acknowledgement delayed 40 ms would delay the reply.
    const int on = 1;
    // The kernel can leave this mode by itself, so it is set before each read. Only speed depends
    // on it, hence the ignored result.
    static_cast<void>(::setsockopt(channel.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on));
    // What TLS has already decrypted needs no wait.
    short events = SSL_pending(channel.tls) > 0 ? 0 : POLLIN;
    for (;;) {
        // Zero is possible only on the first pass. Decrypted bytes have already left the socket,
        // so a poll would not see them and could wait out the whole deadline.
        if (events != 0) {
            const Wait wait = wait_for(channel.fd, events, deadline, channel.hangup);
            if (wait == Wait::abandoned) return Received::abandoned;
            if (wait == Wait::timeout) return Received::timeout;
        }
        const int got = SSL_read(channel.tls, buffer, static_cast<int>(size));
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            return Received::bytes;
        }
        events = tls_wants(channel.tls, got);
        if (events == 0) return Received::closed;
    }
}
#endif

}  // namespace

bool send_all(const Channel& channel, std::string_view text, Deadline deadline) {
#if VESTRANO_OPENSSL
    if (channel.tls) return tls_send_all(channel, text, deadline);
#endif
    while (!text.empty()) {
        if (wait_for(channel.fd, POLLOUT, deadline, channel.hangup) != Wait::ready) return false;
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(channel.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // A send may take only a part: of 10 bytes with 4 taken, the next pass sends the other
            // 6.
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == 0 || !try_again(errno)) return false;
    }
    return true;
}

Received receive_some(const Channel& channel, char* buffer, std::size_t size, Deadline deadline,
                      std::size_t& n, int& error) {
    // Set before the branch, so error is 0 whatever way the TLS read ends.
    error = 0;
#if VESTRANO_OPENSSL
    if (channel.tls) return tls_receive(channel, buffer, size, deadline, n);
#endif
    for (;;) {
        const Wait wait = wait_for(channel.fd, POLLIN, deadline, channel.hangup);
        if (wait == Wait::abandoned) return Received::abandoned;
        if (wait == Wait::timeout) return Received::timeout;
        const ssize_t got = ::recv(channel.fd, buffer, size, 0);
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            return Received::bytes;
        }
        // An orderly close sets no errno, so an old value must not be read. It counts as 0 and
        // ends as closed without an error.
        const int failure = got == 0 ? 0 : errno;
        if (try_again(failure)) continue;
        if (failure != ECONNRESET) error = failure;
        return Received::closed;
    }
}

bool send_at_once(const Channel& channel, std::string_view text) {
#if VESTRANO_OPENSSL
    if (channel.tls)
        return SSL_write(channel.tls, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
#endif
    return ::send(channel.fd, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

bool channel_quiet(const Channel& channel) {
    pollfd ready{channel.fd, POLLIN, 0};
    // A time-out of 0 returns at once, and a result of 0 means that nothing has arrived and no
    // close was seen.
    if (::poll(&ready, 1, 0) == 0) return true;
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
#if VESTRANO_OPENSSL
    // TLS may have sent only what is no reply (a session ticket): taken, and
    // nothing left to read.
    if (channel.tls) {
        char byte = 0;
        // A byte read here is lost to later reads, so after a false answer the channel cannot go
        // on being read as a dialogue.
        const int got = SSL_read(channel.tls, &byte, 1);
        return got <= 0 && SSL_get_error(channel.tls, got) == SSL_ERROR_WANT_READ;
    }
#endif
    // On a plain socket, readable means either unasked-for bytes or the server's close; both rule
    // out reuse.
    return false;
}
