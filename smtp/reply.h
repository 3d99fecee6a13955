// Reading what the mail server sends. A reply text is the text of one
// receive, good until the next read, or one of the special texts "ERROR"
// (closed or failed connection) and "TIMEOUT" (no reply in time).
#pragma once

#include <string_view>

inline constexpr std::string_view REPLY_ERROR = "ERROR";
inline constexpr std::string_view REPLY_TIMEOUT = "TIMEOUT";

// One read attempt: a readability wait of tmval, one receive.
std::string_view leersock(int hSocket);

// One reply: read attempts until a text that is not blank, within the
// server time-out; traced in a debug build.
std::string_view leer(int hSocket);
