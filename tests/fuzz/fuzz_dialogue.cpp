// The reply reader and the command exchange under the whole transaction,
// fed arbitrary server bytes: the input is the server's replies separated by
// NUL bytes, the first the greeting and each later one sent once the client
// has sent a command (or has gone quiet, waiting for more of a reply). Then
// the server half-closes. The dialogue always ends with QUIT, and no reply is
// ever taken for a format.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "form/page.h"
#include "smtp/transaction.h"

namespace {

void discard(void*, std::string_view) {}

// Reads what the client sends until it goes quiet for a moment.
void take_command(int server, std::string& sent) {
    char block[65536];
    pollfd readable{server, POLLIN, 0};
    while (::poll(&readable, 1, 5) > 0) {
        const ssize_t n = ::read(server, block, sizeof block);
        if (n <= 0) return;
        sent.append(block, static_cast<std::size_t>(n));
        if (sent.size() >= 2 && sent.compare(sent.size() - 2, 2, "\r\n") == 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 100000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int client = fds[0], server = fds[1];
    ::fcntl(client, F_SETFL, O_NONBLOCK);

    std::string sent;
    std::thread peer([&] {
        std::string_view replies(reinterpret_cast<const char*>(data), size);
        for (bool first = true; !replies.empty(); first = false) {
            if (!first) take_command(server, sent);
            const std::string_view reply = replies.substr(0, replies.find('\0'));
            replies.remove_prefix(std::min(replies.size(), reply.size() + 1));
            if (::send(server, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(server, SHUT_WR);  // the server has said all it will say
        char block[65536];
        for (ssize_t n; (n = ::read(server, block, sizeof block)) > 0;)
            sent.append(block, static_cast<std::size_t>(n));
    });

    Mail mail;
    mail.requester = "fuzz";
    mail.from = "f@x";
    mail.to = "t@y";
    mail.subject = "%s%n";
    mail.body = "a: 1\n.b: \n.\n";
    Page page{discard, discard};
    Dialogue dialogue(client, page, settings::built_in.timeout, settings::built_in.debug_on);
    Stamp stamp{"Thu, 24 Dec 2026 10:42:36 +0100", "<1.2.3@fuzz>"};
    send_mail(dialogue, mail.requester, form_mail(mail, settings::built_in.sender, stamp));
    ::close(client);
    peer.join();
    ::close(server);
    if (sent.size() < 6 || sent.compare(sent.size() - 6, 6, "QUIT\r\n") != 0) std::abort();
    return 0;
}
