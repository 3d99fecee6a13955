/*
 * Splits MIME header values into their leading value and parameters, and decodes extended values.
 * header_parameter makes one pass over the header for each name asked, with read_quoted taking the
 * quoted strings. An extended value goes through two steps: extended_value undoes the percent
 * escapes into bytes of the named charset, then as_utf8 converts those bytes where it knows the
 * charset.
 */
#include "form/parameters.h"

#include "form/text.h"

namespace {

// Long enough for any charset's name, short enough that a file name in it
// keeps its header line short of 998.
constexpr std::size_t CHARSET_MOST = 64;

// A quoted string from its opening quote at i: the value, and i after the
// closing quote; false when it has none.
bool read_quoted(std::string_view header, std::size_t& i, std::string& value) {
    for (++i; i < header.size(); ++i) {
        const char c = header[i];
        if (c == '"') {
            ++i;
            return true;
        }
        // Stepping over the backslash makes the push below store the escaped character; before any
        // other character the backslash itself is stored.
        if (c == '\\' && i + 1 < header.size() && (header[i + 1] == '"' || header[i + 1] == '\\'))
            ++i;
        value.push_back(header[i]);
    }
    return false;
}

}  // namespace

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view header_value(std::string_view header) {
    return text::trim_blanks(header.substr(0, header.find(';')));
}

bool header_parameter(std::string_view header, std::string_view name,
                      std::optional<std::string>& value) {
    value.reset();
    std::size_t i = header.find(';');
    while (i != std::string_view::npos && i < header.size()) {
        ++i;
        // Whichever of the three comes first decides the piece: '=' ends a name, ';' ends a bare
        // word, and a quote before any '=' makes the header unreadable.
        const std::size_t end = header.find_first_of(";=\"", i);
        if (end == std::string_view::npos || header[end] != '=') {
            // A piece without '=' ("; ;", a bare word) names nothing.
            if (end != std::string_view::npos && header[end] == '"') return false;
            i = end;
            continue;
        }
        const bool wanted =
            text::equals_ignore_case(text::trim_blanks(header.substr(i, end - i)), name);
        std::string found;
        i = end + 1;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
        if (i < header.size() && header[i] == '"') {
            if (!read_quoted(header, i, found)) return false;
            // Starting the search after the closing quote keeps a ';' inside the quotes from
            // splitting the value: name="a;b" gives a;b. Anything between the quote and the next
            // ';' is ignored.
            i = header.find(';', i);
        } else {
            const std::size_t stop = header.find(';', i);
            // Without a further ';', stop is npos; substr cuts the huge length to the end of the
            // header, and i = npos then ends the loop.
            found = std::string(text::trim_blanks(header.substr(i, stop - i)));
            i = stop;
        }
        // The first match wins, but the loop reads on, so an unclosed quote in a later parameter
        // still fails the call.
        if (wanted && !value) value = std::move(found);
    }
    return true;
}

std::optional<ExtendedValue> extended_value(std::string_view text) {
    const std::size_t first = text.find('\'');
    // The test for npos matters: npos + 1 wraps to 0 and would search from the start.
    const std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
    if (second == std::string_view::npos || first == 0) return std::nullopt;
    // The longest registered charset name is 45 characters.
    if (first > CHARSET_MOST) return std::nullopt;
    ExtendedValue value;
    for (const char c : text.substr(0, first)) {
        if (!is_token_char(c) || c == '\'' || c == '%') return std::nullopt;
        value.charset.push_back(c);
    }
    const std::string_view encoded = text.substr(second + 1);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            value.bytes.push_back(encoded[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41"
        // has size 3 and passes.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = text::digit_value(encoded[i + 1]);
        const int low = text::digit_value(encoded[i + 2]);
        // digit_value also knows letters beyond 'f' ('g' is 16) and gives 99 for other bytes, so
        // anything above 15 is no hex digit.
        if (high > 15 || low > 15) return std::nullopt;
        value.bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return value;
}

std::optional<std::string> as_utf8(const ExtendedValue& value) {
    const std::string_view charset = value.charset;
    if (text::equals_ignore_case(charset, "UTF-8") || text::equals_ignore_case(charset, "US-ASCII"))
        return value.bytes;
    if (!text::equals_ignore_case(charset, "ISO-8859-1")) return std::nullopt;
    std::string utf8;
    for (const char c : value.bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            utf8.push_back(c);
        } else {
            // Two bytes hold every Latin-1 character from 0x80 up: 0xE9 becomes 0xC3 (0xC0 | 3)
            // and 0xA9 (0x80 | 0x29).
            utf8.push_back(static_cast<char>(0xC0 | b >> 6));
            utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return utf8;
}
