#include "form/multipart.h"

#include <algorithm>
#include <iterator>

#include "form/text.h"

namespace {

// RFC 5322's limit for a line, which a part's header line must keep too.
constexpr std::size_t HEADER_LINE_MAX = 998;

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of a parameter (name="value" or name=token) in a header value
// such as 'form-data; name="a"; filename="b.pdf"'; none when absent.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
    std::size_t i = header.find(';');
    while (i != std::string_view::npos && i < header.size()) {
        ++i;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
        const std::size_t eq = header.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const bool wanted =
            text::equals_ignore_case(text::trim_blanks(header.substr(i, eq - i)), name);
        std::string value;
        i = eq + 1;
        if (i < header.size() && header[i] == '"') {
            // Browsers write a '"' as %22 and leave a backslash alone (a
            // Windows path), so nothing in the quotes is an escape.
            for (++i; i < header.size() && header[i] != '"'; ++i) value.push_back(header[i]);
            i = header.find(';', i);
        } else {
            const std::size_t end = header.find(';', i);
            value = std::string(text::trim_blanks(header.substr(i, end - i)));
            i = end;
        }
        if (wanted) return value;
    }
    return std::nullopt;
}

// Appends the bytes urlencoded: all but the unreserved characters escaped.
void append_urlencoded(std::string& out, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
    }
}

// "type/subtype" when the browser's value is one, else none.
std::string media_type(std::string_view value) {
    value = text::trim_blanks(value.substr(0, value.find(';')));
    const std::size_t slash = value.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == value.size())
        return "application/octet-stream";
    for (std::size_t i = 0; i < value.size(); ++i)
        if (i != slash && !is_token_char(value[i])) return "application/octet-stream";
    return std::string(value);
}

// The next line of the part headers, without its CR LF or LF; none when the
// body ends first.
std::optional<std::string_view> next_line(std::string_view body, std::size_t& at) {
    const std::size_t lf = body.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = body.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = lf + 1;
    return line;
}

// Whether a delimiter line goes on from here: "--" for the closing one, or
// blanks and the line end.
bool ends_delimiter(std::string_view rest) {
    if (rest.substr(0, 2) == "--") return true;
    const std::size_t end = rest.find_first_not_of(" \t");
    return end != std::string_view::npos && (rest[end] == '\n' || rest.substr(end, 2) == "\r\n");
}

// The next delimiter line, from the position on; npos when there is none. The
// boundary inside a line of a value is no delimiter.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
    for (std::size_t at = from; (at = body.find(delimiter, at)) != std::string_view::npos; ++at)
        if ((at == 0 || body[at - 1] == '\n') && ends_delimiter(body.substr(at + delimiter.size())))
            return at;
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> multipart_boundary(std::string_view content_type) {
    constexpr std::string_view TYPE = "multipart/form-data";
    const std::string_view type = text::trim_blanks(content_type.substr(0, content_type.find(';')));
    if (!text::equals_ignore_case(type, TYPE)) return std::nullopt;
    // The boundary stands as the browser wrote it: a view into the variable.
    const std::size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos) return std::string_view{};
    std::string_view boundary = content_type.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = text::trim_blanks(boundary);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return boundary;
}

std::string clean_filename(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string clean;
    std::copy_if(name.begin(), name.end(), std::back_inserter(clean),
                 [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
    return clean;
}

std::optional<MultipartForm> read_multipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) return std::nullopt;
    const std::string delimiter = "--" + std::string(boundary);
    // What stands before the first delimiter is the preamble, after the
    // closing one the epilogue: neither is part of the form.
    std::size_t at = find_delimiter(body, delimiter, 0);
    MultipartForm form;
    form.query.reserve(256);
    while (at != std::string_view::npos) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") return form;  // the closing delimiter
        const std::optional<std::string_view> rest = next_line(body, at);
        if (!rest || !text::trim_blanks(*rest).empty()) return std::nullopt;
        std::optional<std::string> name, filename;
        std::string content_type;
        for (;;) {
            const std::optional<std::string_view> line = next_line(body, at);
            if (!line || line->size() > HEADER_LINE_MAX) return std::nullopt;
            if (line->empty()) break;
            const std::size_t colon = line->find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            const std::string_view field = text::trim_blanks(line->substr(0, colon));
            const std::string_view value = text::trim_blanks(line->substr(colon + 1));
            if (text::equals_ignore_case(field, "Content-Disposition")) {
                name = parameter(value, "name");
                filename = parameter(value, "filename");
            } else if (text::equals_ignore_case(field, "Content-Type")) {
                content_type = media_type(value);
            }
        }
        if (!name) return std::nullopt;
        // The content ends at the line end before the next delimiter.
        const std::size_t end = find_delimiter(body, delimiter, at);
        if (end == std::string_view::npos) return std::nullopt;
        std::size_t content_end = end;
        if (content_end > at && body[content_end - 1] == '\n') --content_end;
        if (content_end > at && body[content_end - 1] == '\r') --content_end;
        const std::string_view content = body.substr(at, content_end - at);

        if (!form.query.empty()) form.query.push_back('&');
        append_urlencoded(form.query, *name);
        form.query.push_back('=');
        if (!filename) {
            append_urlencoded(form.query, content);
        } else if (!filename->empty()) {
            Upload upload{clean_filename(*filename),
                          content_type.empty() ? "application/octet-stream" : content_type,
                          content};
            append_urlencoded(form.query,
                              upload.filename + " (" + std::to_string(content.size()) + " bytes)");
            form.files.push_back(std::move(upload));
        }
        at = end;
    }
    return std::nullopt;  // no closing delimiter
}
