#include "answer/templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "form/descriptor.h"
#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"

namespace {

// A template line is copied in pieces of at most this many characters, its
// line feed included (a line buffer of 256 with its NUL).
constexpr std::size_t PIECE_MAX = 255;
constexpr std::string_view MARKER = "$DATASENT$\n";

// False when the file cannot be read at all (a directory, say): that counts
// as a file that could not be opened.
bool read_file(const char* name, std::string& raw) {
    const Descriptor file(::open(name, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return false;
    char block[8192];  // not a std::string: zero-filling its room costs more than the copy
    for (;;) {
        const ssize_t n = ::read(file.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        // A failure part-way through ends the copy.
        if (n < 0) return !raw.empty() || errno != EISDIR;
        if (n == 0) return true;
        raw.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string read_as_text(std::string raw) {
    raw.resize(std::min(raw.size(), raw.find(text::END_OF_TEXT)));
    // Most templates hold no CR at all: look for one before touching a byte.
    const std::size_t first = raw.find('\r');
    if (first != std::string::npos)
        raw.erase(std::remove(raw.begin() + static_cast<std::ptrdiff_t>(first), raw.end(), '\r'),
                  raw.end());
    return raw;
}

HiddenFields hidden_fields(const Settings& settings) {
    return HiddenFields{settings.honeypot, !settings.captcha.empty()};
}

std::string template_page(std::string_view contents, std::string_view query,
                          const HiddenFields& hidden) {
    std::string page;
    page.reserve(contents.size() + contents.size() / 16 + 2 * query.size() + 64);
    append_page_text(page, "         \n");
    while (!contents.empty()) {
        const std::size_t line_end = contents.find('\n');
        const std::size_t length =
            line_end == std::string_view::npos ? contents.size() : line_end + 1;
        const std::string_view piece = contents.substr(0, std::min(length, PIECE_MAX));
        contents.remove_prefix(piece.size());
        if (piece == MARKER) {
            append_page_text(page, field_listing(query, hidden));
        } else if (piece.back() == '\n') {  // a piece holds a line feed only at its end
            page.append(piece.data(), piece.size() - 1).append("\r\n");
        } else {
            page.append(piece);
        }
    }
    return page;
}

void include_template(Page& page, const Settings& settings, const char* name,
                      std::string_view query) {
    std::string raw;
    const std::string path = settings.templates.empty()
                                 ? std::string(name)
                                 : std::string(settings.templates) + "/" + name;
    if (!read_file(path.c_str(), raw)) {
        page_write(page, std::string("<br>Error openning file: <b>") + name + "</b><br>\n");
        return;
    }
    page_write_converted(
        page, template_page(read_as_text(std::move(raw)), query, hidden_fields(settings)));
}
