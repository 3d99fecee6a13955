#include "form/page.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void write_stdout(std::string_view bytes) {
    write_all(STDOUT_FILENO, bytes);
}

PageSink current_sink = write_stdout;
KeptPage* keeping = nullptr;

void emit(std::string_view bytes) {
    if (keeping)
        keeping->emplace_back(bytes);
    else
        current_sink(bytes);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

PageSink page_set_sink(PageSink sink) {
    const PageSink previous = current_sink;
    current_sink = sink;
    return previous;
}

void append_page_text(std::string& out, std::string_view text) {
    for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos;) {
        out.append(text.data(), lf).append("\r\n");
        text.remove_prefix(lf + 1);
    }
    out.append(text);
}

void page_keep(KeptPage* kept) {
    keeping = kept;
}

void page_write_converted(std::string_view bytes) {
    emit(bytes);
}

void page_write(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 8);
    append_page_text(out, text);
    emit(out);
}
