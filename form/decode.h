// The form query: urlencoded fields separated by '&', name and value split at
// the first '='. Decoding of its names and values.
#pragma once

#include <string>
#include <string_view>

// Decodes urlencoded text: '+' is a blank, '%' and the next two characters
// (read as strtol reads base 16) one byte. A decoded NUL ends the text.
std::string url_decode(std::string_view encoded);
// The same into room for encoded.size() bytes at out, which decoding never
// needs more of; returns the end of the decoded text. encoded holds no NUL
// (the form query is a Text).
char* url_decode_to(char* out, std::string_view encoded);
