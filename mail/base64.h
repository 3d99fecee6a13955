// base64 (RFC 4648): what an attachment, an encoded word and a login are
// written in.
#pragma once

#include <string>
#include <string_view>

// Appends the bytes in base64 as one line.
void append_base64(std::string& out, std::string_view data);

// Appends the bytes in base64, in lines of 76 joined by CR LF (none after
// the last).
void append_base64_lines(std::string& out, std::string_view data);
