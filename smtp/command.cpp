#include "smtp/command.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "settings.h"
#include "smtp/connection.h"
#include "smtp/reply.h"

namespace {

// A command holding "PASS" in capitals is traced without its text.
void trace(std::string_view comando) {
    if (!settings::debug_on) return;
    if (comando.find("PASS") != std::string_view::npos)
        page_write("<PRE><b>PASS xxxxxx</b><br>\n");
    else
        page_write("<pre><b>" + corchete(comando) + "</b><br></pre>\n");
}

// The whole command goes out: when the socket takes only part of it, the
// rest follows once the socket is writable again, within the server time-out.
bool send_whole(int hSocket, std::string_view comando) {
    const std::time_t start = std::time(nullptr);
    while (!comando.empty()) {
        const ssize_t sent = ::send(hSocket, comando.data(), comando.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            comando.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const long left = settings::timeoutserver - (std::time(nullptr) - start);
        pollfd writable{hSocket, POLLOUT, 0};
        if (left < 0 || ::poll(&writable, 1, static_cast<int>(left * 1000 + 1000)) <= 0)
            return false;
    }
    return true;
}

void send_command(int hSocket, std::string_view comando) {
    if (connection_abandoned()) return;
    trace(comando);
    if (!send_whole(hSocket, comando)) page_write("Socket error!<br>\n");
}

bool ends_line(std::string_view reply) {
    return reply.size() > 2 && reply.substr(reply.size() - 2) == "\r\n";
}

}  // namespace

std::string_view comunica(int hSocket, std::string_view comando) {
    send_command(hSocket, comando);
    return leer(hSocket);
}

std::string_view comunicalinea(int hSocket, std::string_view comando) {
    send_command(hSocket, comando);
    for (;;) {
        const std::string_view reply = leer(hSocket);
        if (ends_line(reply) || reply == REPLY_ERROR || reply == REPLY_TIMEOUT) return reply;
    }
}
