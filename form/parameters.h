// The parameters of a MIME header value (RFC 2045 5.1, RFC 2183), such as
// 'form-data; name="a"; filename="b.pdf"' or 'multipart/mixed; boundary=x':
// names without regard to letter case, values as tokens or quoted strings,
// and RFC 5987's extended values (filename*=UTF-8''%E2%82%AC.txt).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether the byte may stand in an RFC 2045 token (a type, a charset, a
// parameter's name).
bool is_token_char(char c);

// The value before the first ';' ("form-data", "multipart/mixed"),
// without the blanks around it.
std::string_view header_value(std::string_view header);

// The first parameter of that name, its quotes and escapes undone: inside
// quotes '\' escapes only '"' and '\', so that an old browser's Windows path
// ("C:\Users\ann\cv.pdf") keeps its backslashes. Absent: an empty optional.
// False when the header cannot be read (a quoted string without its end).
bool header_parameter(std::string_view header, std::string_view name,
                      std::optional<std::string>& value);

// An RFC 5987 extended value, charset'language'percent-encoded bytes.
struct ExtendedValue {
    std::string charset;  // as given, e.g. "UTF-8", "ISO-8859-1"
    std::string bytes;    // decoded: in that charset
};

// None when the text is no extended value: no two quotes, a charset that is
// no token or longer than 64, or a '%' without two hex digits.
std::optional<ExtendedValue> extended_value(std::string_view text);

// The bytes as UTF-8 when the charset is UTF-8, US-ASCII or ISO-8859-1
// (Latin-1 converted); none for another charset, whose bytes stay as given.
std::optional<std::string> as_utf8(const ExtendedValue& value);
