#include "mail/mime.h"

#include <algorithm>

#include "form/text.h"
#include "mail/base64.h"

namespace {

// RFC 5321: a line holds at most 998 octets before its CR LF.
constexpr std::size_t LINE_MAX = 998;
// RFC 2045: an encoded line holds at most 76 characters, a soft break's '='
// included.
constexpr std::size_t QP_LINE_MAX = 76;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = text::utf8_sequence(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Calls emit(line, ended) for each line of the body, without its line end,
// ended telling whether one followed; a bare LF, a bare CR and a CR LF each
// end a line. Nothing after the last line end.
template <typename Emit>
void each_line(std::string_view body, Emit emit) {
    while (!body.empty()) {
        const std::size_t end = text::find_line_end(body);
        if (end == std::string_view::npos) {
            emit(body, false);
            return;
        }
        emit(body.substr(0, end), true);
        const bool crlf = body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n';
        body.remove_prefix(end + (crlf ? 2 : 1));
    }
}

void append_dotted(std::string& out, std::string_view line) {
    if (!line.empty() && line.front() == '.') out.push_back('.');
    out.append(line);
}

bool is_literal(unsigned char c) {
    return (c >= 33 && c <= 60) || (c >= 62 && c <= 126);
}

// One hard line as quoted-printable, each encoded line sent with the dot rule.
void append_qp_line(std::string& out, std::string_view line) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;  // the encoded line being filled
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        char token[3] = {static_cast<char>(c), 0, 0};
        std::size_t size = 1;
        // A blank or tab may stand for itself, except at the end of the line.
        if (!is_literal(c) && !((c == ' ' || c == '\t') && !last)) {
            token[0] = '=';
            token[1] = HEX[c >> 4];
            token[2] = HEX[c & 0x0F];
            size = 3;
        }
        // A soft break's '=' needs room, except after the line's last token.
        if (encoded.size() + size > QP_LINE_MAX - (last ? 0 : 1)) {
            append_dotted(out, encoded);
            out.append("=\r\n");
            encoded.clear();
        }
        encoded.append(token, size);
    }
    append_dotted(out, encoded);
}

}  // namespace

bool is_7bit(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string_view body_charset(std::string_view body) {
    if (is_7bit(body)) return "us-ascii";
    return is_utf8(body) ? "UTF-8" : "windows-1252";
}

std::string_view transfer_encoding(std::string_view body) {
    bool too_long = false;
    each_line(body, [&too_long](std::string_view line, bool) {
        const std::size_t dot = !line.empty() && line.front() == '.' ? 1 : 0;
        too_long = too_long || line.size() + dot > LINE_MAX;
    });
    if (too_long) return "quoted-printable";
    return is_7bit(body) ? "7bit" : "8bit";
}

void append_wire_body(std::string& out, std::string_view body) {
    each_line(body, [&out](std::string_view line, bool ended) {
        append_dotted(out, line);
        if (ended) out.append("\r\n");
    });
}

void append_quoted_printable(std::string& out, std::string_view body) {
    each_line(body, [&out](std::string_view line, bool ended) {
        append_qp_line(out, line);
        if (ended) out.append("\r\n");
    });
}

namespace {

// RFC 5322: a header line should keep to 78 characters; RFC 2047: an encoded
// word to 75.
constexpr std::size_t HEADER_LINE_FIT = 78;
constexpr std::size_t ENCODED_WORD_MAX = 75;
constexpr std::string_view SUBJECT_LABEL = "Subject: ";
// A browser sends a file name of at most 255 bytes; each may take three in
// the parameter.
constexpr std::size_t FILENAME_MAX_BYTES = 255;

std::string_view header_charset(std::string_view s) {
    return is_utf8(s) ? "UTF-8" : "windows-1252";
}

// How many bytes of s, at most most, end on a character boundary.
std::size_t whole_characters(std::string_view s, std::size_t most, bool utf8) {
    std::size_t n = std::min(most, s.size());
    if (utf8)
        while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

std::string subject_value(std::string_view subject) {
    if (is_7bit(subject) && SUBJECT_LABEL.size() + subject.size() <= HEADER_LINE_FIT)
        return std::string(subject);
    const std::string_view charset = header_charset(subject);
    const bool utf8 = charset == "UTF-8";
    const std::string prefix = "=?" + std::string(charset) + "?B?";
    std::string value;
    std::size_t room = HEADER_LINE_FIT - SUBJECT_LABEL.size();  // of the line being filled
    while (!subject.empty()) {
        const std::size_t word_room = std::min(room, ENCODED_WORD_MAX) - prefix.size() - 2;
        std::size_t take = whole_characters(subject, word_room / 4 * 3, utf8);
        if (take == 0) take = 1;  // cannot happen with UTF-8's four bytes at most
        if (!value.empty()) value.append("\r\n ");
        value.append(prefix);
        append_base64(value, subject.substr(0, take));
        value.append("?=");
        subject.remove_prefix(take);
        room = HEADER_LINE_FIT - 1;  // a folded line starts with its blank
    }
    return value;
}

std::string_view attachment_type(std::string_view content_type) {
    const std::string_view type = content_type.substr(0, content_type.find('/'));
    if (text::equals_ignore_case(type, "message") || text::equals_ignore_case(type, "multipart"))
        return "application/octet-stream";
    return content_type;
}

std::string filename_parameter(std::string_view name, std::string_view given_charset) {
    const std::string_view charset = given_charset.empty() ? header_charset(name) : given_charset;
    name = name.substr(0, whole_characters(name, FILENAME_MAX_BYTES, charset == "UTF-8"));
    if (is_7bit(name)) {
        std::string quoted = "filename=\"";
        for (const char c : name) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        return quoted + "\"";
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded = "filename*=" + std::string(charset) + "''";
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(HEX[b >> 4]);
            encoded.push_back(HEX[b & 0xF]);
        }
    }
    return encoded;
}
