// The CGI environment the web server hands the request.
#pragma once

#include <string>
#include <string_view>

// The value of an environment variable whose name matches without regard to
// letter case (an exact match first), or nullptr.
const char* environment_value(char* const* envp, std::string_view name);

// REMOTE_USER when set and not empty, else REMOTE_ADDR when set, else "no".
std::string requester_identity(char* const* envp);
