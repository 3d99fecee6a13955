/*
 * Sends page text, with line ends made CRLF, to a replaceable sink that is standard output at
 * first.
 */
#include "cgi/page.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void write_stdout(std::string_view bytes) {
    write_all(STDOUT_FILENO, bytes);
}

PageSink current_sink = write_stdout;

}  // namespace

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other error drops the rest without telling the caller.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns the old sink so that the caller can restore it.
PageSink page_set_sink(PageSink sink) {
    const PageSink previous = current_sink;
    current_sink = sink;
    return previous;
}

void page_write(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 8);
    for (char c : text) {
        // Expects bare line feeds: a CRLF would gain a second CR.
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    current_sink(out);
}
