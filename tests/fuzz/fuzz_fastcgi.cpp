// The responder fed FastCGI records as a web server (or anyone who reaches
// its socket) might send them: libfcgi's record and parameter parsing, and
// the request's body and page over its streams. One connection per input,
// its bytes written and its sending side shut; every request the records
// make is answered as the program reads a form and writes a page.
#include <fcgiapp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "fastcgi/responder.h"
#include "form/page.h"

namespace {

void answer(void*, char* const* envp, BodySource body, Page& page) {
    const char* method = environment_value(envp, "REQUEST_METHOD");
    Form form;
    const FormOutcome outcome = read_form(method ? method : "GET", envp, body, 30000, form);
    page_write(page, "Content-type: text/html\n\n");
    if (outcome == FormOutcome::read) page_write(page, form.query);
    page_error(page, "a line for the log\n");
}

// Whether the records hold a name-value pair whose two lengths add up past
// what an int holds: Debian's libfcgi (2.4.2-2+deb12u1) then asks malloc for
// a negative size and aborts. The worker dies and its parent replaces it
// (the responder's own test sends such a pair); fed here, it would only hide
// every other fault behind the one known one.
bool overflows_a_length(const std::uint8_t* data, std::size_t size) {
    std::string params;
    for (std::size_t at = 0; at + 8 <= size;) {
        const std::size_t length = static_cast<std::size_t>(data[at + 4] << 8 | data[at + 5]);
        const std::size_t padding = data[at + 6];
        if (data[at + 1] == 4)
            params.append(reinterpret_cast<const char*>(data + at + 8),
                          std::min(length, size - at - 8));
        at += 8 + length + padding;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(params[i]); };
    for (std::size_t at = 0; at < params.size();) {
        long long lengths[2] = {0, 0};
        for (long long& n : lengths) {
            if (at >= params.size()) return false;
            if ((byte(at) & 0x80) == 0) {
                n = byte(at++);
                continue;
            }
            if (at + 4 > params.size()) return false;
            n = static_cast<long long>(byte(at) & 0x7f) << 24 | byte(at + 1) << 16 |
                byte(at + 2) << 8 | byte(at + 3);
            at += 4;
        }
        if (lengths[0] + lengths[1] + 2 > 0x7fffffff) return true;
        at += static_cast<std::size_t>(
            std::min<long long>(lengths[0] + lengths[1], static_cast<long long>(params.size())));
    }
    return false;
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
        if (FCGX_Init() != 0) std::abort();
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
    if (overflows_a_length(data, size)) return 0;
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
    serve_waiting(listening, answer, nullptr);
    char block[65536];
    while (::read(client, block, sizeof block) > 0) {
    }
    ::close(client);
    return 0;
}
