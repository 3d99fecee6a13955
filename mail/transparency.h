// A message as RFC 5322 text, and the same message as SMTP carries it after
// DATA (RFC 5321 4.5.2: a '.' more before every line that begins with one,
// and the end mark): what the spool keeps, and what goes out again from it.
#pragma once

#include <string>
#include <string_view>

// The stored text of a message as sent: the end mark and the dot rule undone.
std::string stored_text(std::string_view wire);

// The text as sent of a stored message (its lines ending in CR LF): the dot
// rule and the end mark.
std::string wire_text(std::string_view stored);
