#include "fastcgi/listener.h"

#include <fcgiapp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int BACKLOG = 128;

}  // namespace

bool listening_on_standard_input() {
    int listening = 0;
    socklen_t length = sizeof listening;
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
        if (::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode))
            static_cast<void>(::unlink(path.c_str()));
    } else {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == address.size()) {
            why = "not unix:PATH or HOST:PORT";
            return -1;
        }
        path.assign(address);
    }
    // libfcgi reads a name with ':' as HOST:PORT, and anything else as a path.
    const int fd = FCGX_OpenSocket(path.c_str(), BACKLOG);
    if (fd < 0) why = errno != 0 ? std::strerror(errno) : "cannot listen there";
    return fd;
}
