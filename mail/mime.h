// How the body is labelled and encoded so that receivers read it as written:
// its character set, its transfer encoding, and quoted-printable for lines
// too long for SMTP.
#pragma once

#include <string>
#include <string_view>

// Whether every byte is 7-bit.
bool is_7bit(std::string_view s);

// "us-ascii" when every byte is 7-bit, "UTF-8" when the bytes are valid
// UTF-8, else "windows-1252" (what browsers send for a Latin-1 page).
std::string_view body_charset(std::string_view body);

// "quoted-printable" when some line would be longer than SMTP's 998 octets
// on the wire (its dot-rule dot counted), else "7bit" or "8bit" by the bytes.
std::string_view transfer_encoding(std::string_view body);

// Appends the body as sent: each bare LF, bare CR or CR LF as CR LF, and one
// more '.' before every line that begins with '.'.
void append_wire_body(std::string& out, std::string_view body);

// The same, the lines encoded as quoted-printable first: lines of at most 76
// characters with soft line breaks, '=', controls, 8-bit bytes and white
// space at a line's end as "=XX". The body's own line ends stay hard ones.
void append_quoted_printable(std::string& out, std::string_view body);

// The value of the Subject line: the subject itself when it is 7-bit and its
// line fits 78 characters, else RFC 2047 encoded words (UTF-8 when the bytes
// are valid UTF-8, else windows-1252), folded so that no line passes 78.
std::string subject_value(std::string_view subject);

// A filename parameter: filename="name" for a 7-bit name, else RFC 2231's
// filename*=charset''percent-encoded, the charset the one given or else
// UTF-8 or windows-1252 by the bytes; the name cut to 255 bytes (whole
// characters of UTF-8), so that its header line stays short of 998.
std::string filename_parameter(std::string_view name, std::string_view charset = {});

// The Content-Type an attachment goes out with: the client's, except that a
// message/* or multipart/* file goes as application/octet-stream, since
// neither may be base64 (RFC 2045 6.4, RFC 2046 5.2).
std::string_view attachment_type(std::string_view content_type);
