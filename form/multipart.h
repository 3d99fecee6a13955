// A form sent as multipart/form-data (RFC 7578), what every form with a file
// field sends: its text parts become the same form query an urlencoded form
// gives, its chosen files the mail's attachments.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One chosen file. Its bytes stay in the body they were read from, or in the
// form's decoded parts.
struct Upload {
    std::string filename;      // its last path part, control characters dropped
    std::string content_type;  // "type/subtype" as the client said, else
                               // "application/octet-stream"
    std::string_view data;
    // The charset of the name when the client gave one other than UTF-8 and
    // Latin-1 (whose names are UTF-8 here); "": the name's bytes tell.
    std::string filename_charset;
    std::string field;  // the form field it was chosen in
};

struct MultipartForm {
    std::string query;          // every part, in order, urlencoded; a file
                                // field's value is "file.pdf (123456 bytes)"
    std::vector<Upload> files;  // the files chosen, in order
    // Parts that came base64 or quoted-printable, as the bytes they stand
    // for; a list, so that the views into them stay where they are.
    std::list<std::string> decoded;
};

// The boundary of a CONTENT_TYPE "multipart/form-data; boundary=...", or none
// when it is no such type. An empty boundary means the type without one (or
// one that cannot be read).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The form in the body, or none when the body is not valid multipart or holds
// no part: no boundary, no closing boundary, a part without a name, a header
// line over 998 octets, a header that cannot be read, a transfer encoding
// other than 7bit, 8bit, binary, base64 and quoted-printable (or content not
// valid in it), files nested deeper than one multipart/mixed part.
std::optional<MultipartForm> read_multipart(std::string_view body, std::string_view boundary);

// A file name as it may stand in a message: its last path part, without
// control characters.
std::string clean_filename(std::string_view name);
