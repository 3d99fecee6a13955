#include "form/multipart.h"

#include <algorithm>
#include <iterator>

#include "form/parameters.h"
#include "form/text.h"
#include "form/transfer_encoding.h"

namespace {

// RFC 5322's limit for a line, which a part's header line must keep too.
constexpr std::size_t HEADER_LINE_MAX = 998;
// The name of a file that came without one.
constexpr std::string_view UNNAMED = "unnamed";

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
    value = header_value(value);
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

// What a part's header lines say of it.
struct PartHeader {
    std::optional<std::string> name;
    std::optional<std::string> filename;  // set for a file, decoded, not yet cleaned
    std::string filename_charset;         // see Upload
    std::string content_type;             // "type/subtype", or "" when not given
    bool mixed = false;                   // multipart/mixed: files under one name
    std::string boundary;                 // of a multipart/mixed part
    TransferEncoding encoding = TransferEncoding::identity;
};

bool read_disposition(std::string_view value, PartHeader& header) {
    std::optional<std::string> extended;
    if (!header_parameter(value, "name", header.name) ||
        !header_parameter(value, "filename", header.filename) ||
        !header_parameter(value, "filename*", extended))
        return false;
    header.filename_charset.clear();
    if (!extended) return true;
    // RFC 6266 4.3: the extended name wins over the plain one.
    const std::optional<ExtendedValue> name = extended_value(*extended);
    if (!name) return false;
    if (std::optional<std::string> utf8 = as_utf8(*name)) {
        header.filename = std::move(*utf8);
    } else {
        header.filename = name->bytes;
        header.filename_charset = name->charset;
    }
    return true;
}

bool read_content_type(std::string_view value, PartHeader& header) {
    header.content_type = media_type(value);
    header.mixed = text::equals_ignore_case(header_value(value), "multipart/mixed");
    if (!header.mixed) return true;
    std::optional<std::string> boundary;
    if (!header_parameter(value, "boundary", boundary)) return false;
    header.boundary = boundary.value_or("");
    return true;
}

// One header line of a part; false when it cannot be read.
bool read_header_line(std::string_view line, PartHeader& header) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view field = text::trim_blanks(line.substr(0, colon));
    const std::string_view value = text::trim_blanks(line.substr(colon + 1));
    if (text::equals_ignore_case(field, "Content-Disposition"))
        return read_disposition(value, header);
    if (text::equals_ignore_case(field, "Content-Type")) return read_content_type(value, header);
    if (text::equals_ignore_case(field, "Content-Transfer-Encoding")) {
        const std::optional<TransferEncoding> encoding = transfer_encoding_named(value);
        if (encoding) header.encoding = *encoding;
        return encoding.has_value();
    }
    return true;
}

// How a body's parts may stand: a form's (a browser's form with no
// successful control sends the closing delimiter alone; it sends no
// preamble, so one that holds more than blank lines is a first delimiter
// mistyped, its part lost) or a part's own (RFC 2388's files under one
// name: one at least, a preamble passed over).
enum class Parts { of_form, of_part };

bool only_blank_lines(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Calls each(header, content) for each part of the body, in order. False when
// the body is no valid multipart, or each refuses a part.
template <typename Each>
bool each_part(std::string_view body, std::string_view boundary, Parts parts, Each each) {
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + std::string(boundary);
    // What stands before the first delimiter is the preamble, after the
    // closing one the epilogue: neither is part of the form.
    std::size_t at = find_delimiter(body, delimiter, 0);
    if (parts == Parts::of_form && at != std::string_view::npos &&
        !only_blank_lines(body.substr(0, at)))
        return false;
    bool any = false;
    while (at != std::string_view::npos) {
        at += delimiter.size();
        // The closing delimiter.
        if (body.substr(at, 2) == "--") return any || parts == Parts::of_form;
        const std::optional<std::string_view> rest = next_line(body, at);
        if (!rest || !text::trim_blanks(*rest).empty()) return false;
        PartHeader header;
        for (;;) {
            const std::optional<std::string_view> line = next_line(body, at);
            if (!line || line->size() > HEADER_LINE_MAX) return false;
            if (line->empty()) break;
            if (!read_header_line(*line, header)) return false;
        }
        // The content ends at the line end before the next delimiter.
        const std::size_t end = find_delimiter(body, delimiter, at);
        if (end == std::string_view::npos) return false;
        std::size_t content_end = end;
        if (content_end > at && body[content_end - 1] == '\n') --content_end;
        if (content_end > at && body[content_end - 1] == '\r') --content_end;
        if (!each(header, body.substr(at, content_end - at))) return false;
        any = true;
        at = end;
    }
    return false;  // no closing delimiter
}

// The content as the bytes it stands for: a view into the body, or into the
// form's decoded parts. False when it is not valid in its encoding.
bool decode(MultipartForm& form, TransferEncoding encoding, std::string_view& content) {
    if (encoding == TransferEncoding::identity) return true;
    std::optional<std::string> bytes = encoding == TransferEncoding::base64
                                           ? base64_decoded(content)
                                           : quoted_printable_decoded(content);
    if (!bytes) return false;
    form.decoded.push_back(std::move(*bytes));
    content = form.decoded.back();
    return true;
}

void add_field(MultipartForm& form, std::string_view name, std::string_view value) {
    if (!form.query.empty()) form.query.push_back('&');
    append_urlencoded(form.query, name);
    form.query.push_back('=');
    append_urlencoded(form.query, value);
}

void add_file(MultipartForm& form, std::string_view field, const PartHeader& header,
              std::string_view content) {
    Upload upload{clean_filename(header.filename.value_or("")),
                  header.content_type.empty() ? "application/octet-stream" : header.content_type,
                  content, header.filename_charset, std::string(field)};
    if (upload.filename.empty()) {
        // A file field left empty sends no name and no bytes: an empty field.
        if (content.empty()) {
            add_field(form, field, "");
            return;
        }
        // Bytes without a name are still the visitor's file.
        upload.filename = UNNAMED;
        upload.filename_charset.clear();
    }
    add_field(form, field, upload.filename + " (" + std::to_string(content.size()) + " bytes)");
    form.files.push_back(std::move(upload));
}

// The files of a multipart/mixed part (RFC 2388's several files under one
// name), each attached on its own; one level deep only.
bool add_files(MultipartForm& form, std::string_view field, const PartHeader& header,
               std::string_view content) {
    return each_part(content, header.boundary, Parts::of_part,
                     [&form, field](const PartHeader& file, std::string_view bytes) {
                         if (file.mixed && !file.filename) return false;
                         if (!decode(form, file.encoding, bytes)) return false;
                         add_file(form, field, file, bytes);
                         return true;
                     });
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (!text::equals_ignore_case(header_value(content_type), "multipart/form-data"))
        return std::nullopt;
    std::optional<std::string> boundary;
    if (!header_parameter(content_type, "boundary", boundary)) return std::string{};
    return boundary.value_or("");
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
    MultipartForm form;
    form.query.reserve(256);
    const bool read = each_part(body, boundary, Parts::of_form,
                                [&form](const PartHeader& header, std::string_view content) {
                                    if (!header.name || !decode(form, header.encoding, content))
                                        return false;
                                    if (header.filename) {
                                        add_file(form, *header.name, header, content);
                                        return true;
                                    }
                                    if (header.mixed)
                                        return add_files(form, *header.name, header, content);
                                    add_field(form, *header.name, content);
                                    return true;
                                });
    if (!read) return std::nullopt;
    return form;
}
