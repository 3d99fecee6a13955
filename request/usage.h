// What the program says of itself from the shell: its usage and its version.
#pragma once

#include <string>
#include <string_view>

// The run modes and their options, for --help and for a call it refuses.
extern const std::string_view usage_text;

// "vestrano 1.0", for --version.
std::string version_line();

// Refuses a call from the shell that it cannot read: what was wrong, then
// the usage, on standard error; the exit status 2.
int refuse_call(std::string_view why);
