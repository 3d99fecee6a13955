// The reply reader and the command exchange under the whole transaction,
// fed arbitrary server bytes through a socket pair that the server side then
// half-closes: the dialogue always ends with QUIT, and no reply is ever
// taken for a format.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "form/page.h"
#include "smtp/transaction.h"

namespace {

void discard(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 100000) return 0;
    page_set_sink(discard);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int client = fds[0], server = fds[1];
    int big = 1 << 20;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size > 0 && ::write(server, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(server, SHUT_WR);  // the server has said all it will say
    ::fcntl(client, F_SETFL, O_NONBLOCK);

    Mail mail;
    mail.username = "fuzz";
    mail.dequien = "f@x";
    mail.paraquien = "t@y";
    mail.asunto = "%s%n";
    mail.texto = "a: 1\n.b: \n.\n";
    SendMail(client, mail);
    ::close(client);

    std::string sent;
    char block[4096];
    for (ssize_t n; (n = ::read(server, block, sizeof block)) > 0;)
        sent.append(block, static_cast<std::size_t>(n));
    ::close(server);
    if (sent.size() < 6 || sent.compare(sent.size() - 6, 6, "QUIT\r\n") != 0) std::abort();
    return 0;
}
