/*
 * Turns a form part's body back into the bytes it stands for. transfer_encoding_named maps the
 * header's value to an encoding and leaves it to the caller to pick the decoder; identity needs
 * none. The two decoders share no state, and for malformed input they give nullopt, never the part
 * decoded so far.
 */
#include "form/transfer_encoding.h"

#include "form/text.h"

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_blank_or_line_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One line of quoted-printable, its end already cut off, appended decoded;
// false for a '=' that is neither an escape nor a soft break. soft: whether
// it ended in a soft line break.
bool append_qp_line(std::string& out, std::string_view line, bool& soft) {
    // The blanks go first, so that a '=' with blanks after it still counts as a soft break. For a
    // line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves the
    // line empty.
    line = line.substr(0, line.find_last_not_of(" \t") + 1);
    soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '=') {
            out.push_back(line[i]);
            continue;
        }
        // An escape cut short, such as "=4", gets 99 and is refused below. For "=41" high is 4 and
        // low is 1: 4 * 16 + 1 = 65, an 'A'.
        const int high = i + 2 < line.size() ? text::digit_value(line[i + 1]) : 99;
        const int low = i + 2 < line.size() ? text::digit_value(line[i + 2]) : 99;
        if (high > 15 || low > 15) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

}  // namespace

std::optional<TransferEncoding> transfer_encoding_named(std::string_view value) {
    if (text::equals_ignore_case(value, "7bit") || text::equals_ignore_case(value, "8bit") ||
        text::equals_ignore_case(value, "binary"))
        return TransferEncoding::identity;
    if (text::equals_ignore_case(value, "base64")) return TransferEncoding::base64;
    if (text::equals_ignore_case(value, "quoted-printable"))
        return TransferEncoding::quoted_printable;
    return std::nullopt;
}

std::optional<std::string> base64_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned group = 0;
    int count = 0;    // characters of the group so far
    int padding = 0;  // '='s of the group
    bool ended = false;
    for (const char c : text) {
        if (is_blank_or_line_end(c)) continue;
        if (ended) return std::nullopt;  // nothing after the padded group
        int value = 0;
        if (c == '=') {
            // Two characters are the least that hold a whole byte, so a '=' can only be third or
            // fourth.
            if (count < 2) return std::nullopt;
            ++padding;
        } else {
            value = base64_value(c);
            if (value < 0 || padding > 0) return std::nullopt;
        }
        // The first character ends up highest in 24 bits, and a '=' adds six zero bits. "QQ=="
        // gives 16, 16, 0, 0, so group is 0x410000; with padding 2 only its first byte, 'A', is
        // kept.
        group = group << 6 | static_cast<unsigned>(value);
        if (++count < 4) continue;
        const char bytes[3] = {static_cast<char>(group >> 16 & 0xFF),
                               static_cast<char>(group >> 8 & 0xFF),
                               static_cast<char>(group & 0xFF)};
        out.append(bytes, static_cast<std::size_t>(3 - padding));
        ended = padding > 0;
        group = 0;
        count = 0;
    }
    if (count != 0) return std::nullopt;
    return out;
}

std::optional<std::string> quoted_printable_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        std::string_view end;  // the line end as it came: "\r\n", "\n" or none
        if (lf != std::string_view::npos) {
            const bool crlf = !line.empty() && line.back() == '\r';
            if (crlf) line.remove_suffix(1);
            // line has lost its CR by now, so its size is where the line end starts in text.
            end = text.substr(line.size(), crlf ? 2 : 1);
        }
        bool soft = false;
        if (!append_qp_line(out, line, soft)) return std::nullopt;
        if (!soft) out.append(end);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return out;
}
