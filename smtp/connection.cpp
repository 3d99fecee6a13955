#include "smtp/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "form/page.h"
#include "settings.h"

namespace {

Socket failure(Page& page, std::string_view message) {
    page_write(page, std::string(message) + "<br>");
    return Socket{};
}

// A numeric address counts only if it has a reverse entry; 255.255.255.255
// reads as the parser's failure value and goes to the forward lookup.
const hostent* look_up(const std::string& server) {
    const in_addr_t address = ::inet_addr(server.c_str());
    if (address != INADDR_NONE) return ::gethostbyaddr(&address, sizeof address, AF_INET);
    return ::gethostbyname(server.c_str());
}

std::uint16_t mail_port() {
    const servent* service = ::getservbyname("mail", nullptr);
    if (service) return static_cast<std::uint16_t>(service->s_port);
    return htons(settings::DEFAULT_SMTP_PORT);
}

// A non-blocking connect and a wait for its outcome: a server whose
// handshake never completes costs one time-out, not the kernel's minutes.
bool connected(int fd, const sockaddr* address, socklen_t length, Deadline deadline, int hangup) {
    if (connection_abandoned(hangup)) return false;
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS || wait_for(fd, POLLOUT, deadline, hangup) != Wait::ready)
        return false;
    int error = 0;
    socklen_t error_length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

}  // namespace

Socket connect_mail_server(std::string_view server, Deadline deadline, Page& page) {
    // The socket layer needs no start-up here, so its failure line never shows.
    const std::string name(server.substr(0, server.find('\0')));
    const hostent* host = look_up(name);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0])
        return failure(page, "Could not get IP address");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, host->h_addr_list[0], sizeof address.sin_addr);

    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return failure(page, "Invalid Socket!");
    address.sin_port = mail_port();

    if (!connected(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline,
                   page.hangup))
        return failure(page, "Error connecting to socket!");
    return socket;
}

void reset_connection(int fd) {
    const linger now{1, 0};
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now));
}

Socket connect_host(const RelayAddress& host, Deadline deadline, int hangup, bool& resolved) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops [::1] on a machine without a global IPv6
    // address; an address that cannot connect is simply passed over.
    hints.ai_flags = host.numeric ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    resolved = ::getaddrinfo(host.host.c_str(), host.port.c_str(), &hints, &found) == 0 && found;
    if (!resolved) return Socket{};
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Socket socket(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.valid() && connected(socket.fd, a->ai_addr, a->ai_addrlen, deadline, hangup)) {
            // Each group of commands is one write: nothing waits on Nagle's
            // algorithm for an acknowledgement a round trip away.
            const int on = 1;
            static_cast<void>(::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
            return socket;
        }
        if (connection_abandoned(hangup)) break;
    }
    return Socket{};
}

Socket connect_relay(const RelayAddress& relay, Deadline deadline, Page& page) {
    bool resolved = false;
    Socket socket = connect_host(relay, deadline, page.hangup, resolved);
    if (socket.valid()) return socket;
    return failure(page, resolved ? "Error connecting to socket!" : "Could not get IP address");
}
