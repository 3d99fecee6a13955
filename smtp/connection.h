// The one connection of a request: TCP to the mail server the form names.
#pragma once

#include <string_view>

// An owned socket, closed when it goes out of scope.
struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Socket& operator=(Socket&&) = delete;
    Socket(const Socket&) = delete;
    ~Socket();
    bool valid() const { return fd >= 0; }
};

// The signal handler for a web server that gives up on the request: from
// then on nothing more goes to the mail server and no reply is waited for,
// so no message is completed after it and the page still ends properly.
void abandon_connection(int signal);
bool connection_abandoned();

// Resolves the server (a numeric IPv4 address only through its reverse
// entry), and connects, blocking, to the port of the services entry "mail"
// or 25. On failure it writes its one failure line and returns no socket.
Socket ConnectMailServerSocket(std::string_view servidor);
