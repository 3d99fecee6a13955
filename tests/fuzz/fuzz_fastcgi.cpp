// The responder fed FastCGI records as a web server (or anyone who reaches
// its socket) might send them: libfcgi's record and parameter parsing, and
// the request's body and page over its streams. One connection per input,
// its bytes written and its sending side shut; every request the records
// make is answered as the program reads a form and writes a page.
#include <fcgiapp.h>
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

// Whether the bytes could give a name-value pair whose two lengths add up
// past what an int holds: Debian's libfcgi (2.4.2-2+deb12u1) then asks
// malloc for a negative size and aborts. The worker dies and its parent
// replaces it (the responder's own test sends such a pair); fed here, it
// would only hide every other fault behind the one known one. Where libfcgi
// reads a length depends on how it takes each record's padding, so any
// four bytes that read as a length of 512 MiB or more pass the input over:
// two lengths below that never overflow, nor ask for more than the fuzzer
// lets one allocation have.
bool overflows_a_length(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + 4 <= size; ++at) {
        if ((data[at] & 0x80) == 0) continue;
        const std::uint32_t length = static_cast<std::uint32_t>(data[at] & 0x7f) << 24 |
                                     static_cast<std::uint32_t>(data[at + 1]) << 16 |
                                     static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
        if (length >= (1U << 29)) return true;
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
