#include "fastcgi/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "form/descriptor.h"

namespace {

constexpr int BACKLOG = 128;

// The descriptor listening at the address, or -1 with errno set.
int listen_at(const sockaddr* address, socklen_t length) {
    Descriptor fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // SO_REUSEADDR lets a restarted program bind its TCP port while connections of the previous
    // run are still in TIME_WAIT. A Unix socket has no such state.
    if (!fd.valid() ||
        (address->sa_family != AF_UNIX &&
         ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd.fd, address, length) != 0 || ::listen(fd.fd, BACKLOG) != 0)
        return -1;
    // The descriptor is moved out of its owner, so that leaving the function does not close the
    // socket being returned.
    const int listening = fd.fd;
    fd.fd = -1;
    return listening;
}

int listen_on(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return listen_at(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The socket file appears only once it listens: bound and listening under a
// name of its own, then renamed into place, so that a web server that finds
// the path never meets a refused connection.
int listen_on_path(const std::string& path, std::string& why) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        why = "a socket path of at most 107 bytes";
        return -1;
    }
    // Whatever else is there (a stale socket is gone by now) is not replaced.
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0) {
        why = std::strerror(EADDRINUSE);
        return -1;
    }
    const std::string fresh = path + ".new." + std::to_string(::getpid());
    const bool in_place = fresh.size() >= sizeof(sockaddr_un::sun_path);
    if (!in_place) static_cast<void>(::unlink(fresh.c_str()));
    Descriptor fd(listen_on(in_place ? path : fresh));
    if (fd.valid() && !in_place && ::rename(fresh.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        static_cast<void>(::unlink(fresh.c_str()));
        return -1;
    }
    if (!fd.valid()) {
        why = std::strerror(errno);
        return -1;
    }
    return std::exchange(fd.fd, -1);
}

// HOST:PORT; an empty host listens on every address.
int listen_on_port(std::string_view host, std::string_view port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE makes a null host mean the wildcard address. AI_NUMERICSERV accepts a port number
    // only, so a service name such as "http" fails.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    const int status = ::getaddrinfo(name.empty() ? nullptr : name.c_str(),
                                     std::string(port).c_str(), &hints, &found);
    if (status != 0) {
        why = ::gai_strerror(status);
        return -1;
    }
    int fd = -1;
    // The first address that can be bound is used and the others are left, so a host name with
    // several addresses gets one socket.
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next)
        fd = listen_at(a->ai_addr, a->ai_addrlen);
    // errno is read before freeaddrinfo has a chance to change it.
    if (fd < 0) why = std::strerror(errno);
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

bool listening_on_standard_input() {
    int listening = 0;
    socklen_t length = sizeof listening;
    // The call fails when standard input is no socket, such as a terminal or a pipe, and that
    // counts as not listening.
    return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
           listening == 1;
}

int open_listener(std::string_view address, std::string& why) {
    std::string path;
    constexpr std::string_view UNIX = "unix:";
    if (address.substr(0, UNIX.size()) == UNIX) {
        path.assign(address.substr(UNIX.size()));
        if (path.empty() || path.find(':') != std::string::npos) {
            why = "a socket path holds no ':'";
            return -1;
        }
        // A socket left by an earlier run would make the bind fail.
        struct stat found {};
        // lstat looks at the path itself, so a symbolic link is not followed and stays. It makes
        // the bind fail, as an ordinary file does.
        if (::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode))
            static_cast<void>(::unlink(path.c_str()));
    } else {
        // The last colon divides host and port, since an IPv6 host holds colons of its own.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == address.size()) {
            why = "not unix:PATH or HOST:PORT";
            return -1;
        }
        std::string_view host = address.substr(0, colon);
        // "[::1]:9000" as a URL writes an IPv6 address.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        return listen_on_port(host, address.substr(colon + 1), why);
    }
    return listen_on_path(path, why);
}
