#include "smtp/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "form/page.h"
#include "settings.h"

namespace {

Socket failure(std::string_view message) {
    page_write(std::string(message) + "<br>");
    return Socket{};
}

// A numeric address counts only if it has a reverse entry; 255.255.255.255
// reads as the parser's failure value and goes to the forward lookup.
const hostent* look_up(const std::string& servidor) {
    const in_addr_t direcc = ::inet_addr(servidor.c_str());
    if (direcc != INADDR_NONE) return ::gethostbyaddr(&direcc, sizeof direcc, AF_INET);
    return ::gethostbyname(servidor.c_str());
}

std::uint16_t mail_port() {
    const servent* lpServEnt = ::getservbyname("mail", nullptr);
    if (lpServEnt) return static_cast<std::uint16_t>(lpServEnt->s_port);
    return htons(settings::DEFAULT_SMTP_PORT);
}

// A non-blocking connect and a wait for its outcome: a server whose
// handshake never completes costs one time-out, not the kernel's minutes.
bool connected(int fd, const sockaddr* address, socklen_t length, Deadline deadline) {
    if (connection_abandoned()) return false;
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS || wait_for(fd, POLLOUT, deadline) != Wait::ready) return false;
    int error = 0;
    socklen_t error_length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

}  // namespace

Socket ConnectMailServerSocket(std::string_view servidor, Deadline deadline) {
    // The socket layer needs no start-up here, so its failure line never shows.
    const std::string name(servidor.substr(0, servidor.find('\0')));
    const hostent* lpHostEnt = look_up(name);
    if (!lpHostEnt || lpHostEnt->h_addrtype != AF_INET || !lpHostEnt->h_addr_list[0])
        return failure("Could not get IP address");
    sockaddr_in sockAddr{};
    sockAddr.sin_family = AF_INET;
    std::memcpy(&sockAddr.sin_addr, lpHostEnt->h_addr_list[0], sizeof sockAddr.sin_addr);

    Socket hServerSocket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!hServerSocket.valid()) return failure("Invalid Socket!");
    sockAddr.sin_port = mail_port();

    if (!connected(hServerSocket.fd, reinterpret_cast<const sockaddr*>(&sockAddr), sizeof sockAddr,
                   deadline))
        return failure("Error connecting to socket!");
    return hServerSocket;
}

void reset_connection(const Socket& socket) {
    const linger now{1, 0};
    static_cast<void>(::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now));
}

Socket connect_relay(const RelayAddress& relay, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops [::1] on a machine without a global IPv6
    // address; an address that cannot connect is simply passed over.
    hints.ai_flags = relay.numeric ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    if (::getaddrinfo(relay.host.c_str(), relay.port.c_str(), &hints, &found) != 0 || !found)
        return failure("Could not get IP address");
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Socket socket(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.valid() && connected(socket.fd, a->ai_addr, a->ai_addrlen, deadline))
            return socket;
        if (connection_abandoned()) break;
    }
    return failure("Error connecting to socket!");
}
