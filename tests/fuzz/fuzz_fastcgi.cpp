// The responder fed FastCGI records as a web server (or anyone who reaches
// its socket) might send them: the record and parameter parsing, and the
// request's body and page over its streams. One connection per input,
// its bytes written and its sending side shut; every request the records
// make is answered as the program reads a form and writes a page.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fastcgi/responder.h"
#include "form/page.h"
#include "request/environment.h"
#include "request/form_input.h"

namespace {

void answer(void*, char* const* envp, BodySource body, Page& page) {
    Form form;
    const FormOutcome outcome = read_form(read_environment(envp), body, 30000, form);
    page_write(page, "Content-type: text/html\n\n");
    if (outcome == FormOutcome::read) page_write(page, form.query);
    page_error(page, "a line for the log\n");
}

// An abstract socket: nothing to remove afterwards.
constexpr char NAME[] = "\0vestrano-fuzz-fastcgi";

sockaddr_un address_of_listener(socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, NAME, sizeof NAME - 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof NAME - 1);
    return address;
}

int listener() {
    static const int fd = [] {
        socklen_t length = 0;
        const sockaddr_un address = address_of_listener(length);
        const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listening < 0 ||
            ::bind(listening, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listening, 16) != 0)
            std::abort();
        return listening;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int listening = listener();
    socklen_t length = 0;
    const sockaddr_un address = address_of_listener(length);
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        std::abort();
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::write(client, data + sent, size - sent);
        if (n <= 0) std::abort();  // the socket's buffer holds far more than an input
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    // Time enough for bytes already sent; a request they leave unfinished is dropped.
    const ResponderLimits limits{1, 0, 1};
    serve_waiting(listening, limits, answer, nullptr);
    char block[65536];
    while (::read(client, block, sizeof block) > 0) {
    }
    ::close(client);
    return 0;
}
