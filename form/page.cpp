/*
 * Sends one request's answer to the sinks its Page holds. page_write converts line ends first and
 * page_write_converted takes bytes as they are; both end in emit, which keeps the piece or passes
 * it to out. page_error goes around emit, so a log line leaves at once even while the page is
 * kept.
 */
#include "form/page.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void write_stdout(void*, std::string_view bytes) {
    write_all(STDOUT_FILENO, bytes);
}

void write_stderr(void*, std::string_view bytes) {
    write_all(STDERR_FILENO, bytes);
}

void emit(Page& page, std::string_view bytes) {
    if (page.keeping)
        page.keeping->emplace_back(bytes);
    else
        page.out(page.to, bytes);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write took no bytes, so the same ones are tried again; a short write
        // drops only what was taken.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Page standard_page() {
    return Page{write_stdout, write_stderr};
}

void append_page_text(std::string& out, std::string_view text) {
    for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos;) {
        out.append(text.data(), lf).append("\r\n");
        text.remove_prefix(lf + 1);
    }
    out.append(text);
}

void page_write_converted(Page& page, std::string_view bytes) {
    emit(page, bytes);
}

void page_write(Page& page, std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 8);
    append_page_text(out, text);
    emit(page, out);
}

void page_error(Page& page, std::string_view line) {
    page.errors(page.to, line);
}
