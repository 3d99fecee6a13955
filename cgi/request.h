// The request cycle: one CGI request from the header to the closing comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "smtp/mail.h"

// The values of the one request, filled in by the request cycle.
struct Request {
    std::optional<std::string> pQuery;  // the form query; none without one
    std::string servidor;               // SERVER: mail server name or address
    Mail mail;                          // FROM is "----" when empty, unless the
                                        // build has a fixed sender
};

// The value of an environment variable whose name matches without regard to
// letter case (an exact match first), or nullptr.
const char* environment_value(char* const* envp, std::string_view name);

// REMOTE_USER when set and not empty, else REMOTE_ADDR when set, else "no".
std::string requester_identity(char* const* envp);

// The POST form query from the input: at most contleng characters (4095 at
// most), read as text, ending after the first line feed. The rest of the
// body, up to contleng bytes in all, is read and thrown away.
std::string read_post_query(int input_fd, long contleng);

// The directory of the executable with its trailing '/', or "".
std::string program_directory(const char* argv0);

// Handles the request on the page; the exit status, always 0.
int run_request(const char* argv0, char* const* envp, int input_fd);
