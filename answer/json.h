// JSON text (RFC 8259) for the answers a script reads.
#pragma once

#include <string>
#include <string_view>

// Appends the value as a JSON string, quotes included: '"', '\' and control
// characters escaped, and every byte that is not part of valid UTF-8
// replaced by U+FFFD, so that the answer is valid whatever the bytes.
void append_json_string(std::string& out, std::string_view value);
