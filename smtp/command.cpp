#include "smtp/command.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "settings.h"
#include "smtp/reply.h"
#include "smtp/wait.h"

namespace {

// A command holding "PASS" in capitals is traced without its text.
void trace(std::string_view comando) {
    if (comando.find("PASS") != std::string_view::npos)
        page_write("<PRE><b>PASS xxxxxx</b><br>\n");
    else
        page_write("<pre><b>" + corchete(comando) + "</b><br></pre>\n");
}

// The whole command goes out, piece by piece as the socket takes it. Each
// piece waits for room first: that wait is where a SIGTERM is taken, so not
// one byte follows it, and a command is traced once it can go out.
bool send_whole(int hSocket, std::string_view comando, Deadline deadline, bool debug) {
    bool traced = false;
    while (!comando.empty()) {
        if (wait_for(hSocket, POLLOUT, deadline) != Wait::ready) return false;
        if (debug && !traced) trace(comando);
        traced = true;
        const ssize_t sent = ::send(hSocket, comando.data(), comando.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            comando.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    return true;
}

}  // namespace

std::string_view comunica(int hSocket, std::string_view comando, const Settings& settings) {
    const Deadline deadline = deadline_after(settings.timeoutserver);
    if (!send_whole(hSocket, comando, deadline, settings.debug_on) && !connection_abandoned())
        page_write("Socket error!<br>\n");
    return leer(hSocket, deadline, settings.debug_on);
}
