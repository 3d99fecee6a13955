// The request's environment as the web server hands it: read once, at the
// door, from a CGI's environment block or a FastCGI request's parameters;
// every step takes what it needs from this value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The variables the request reads. Absent and empty differ where a step
// tells them apart; the others read an absent variable as empty.
struct RequestEnvironment {
    std::optional<std::string_view> method;   // REQUEST_METHOD
    std::optional<std::string_view> query;    // QUERY_STRING
    std::string_view content_type;            // CONTENT_TYPE
    std::string_view content_length;          // CONTENT_LENGTH
    std::string_view accept;                  // HTTP_ACCEPT
    std::string_view accept_language;         // HTTP_ACCEPT_LANGUAGE
    std::optional<std::string_view> origin;   // HTTP_ORIGIN
    std::optional<std::string_view> referer;  // HTTP_REFERER
    std::optional<std::string_view> client;   // REMOTE_ADDR
    std::string_view user;                    // REMOTE_USER
    std::string_view path_info;               // PATH_INFO
    // VESTRANO_CONFIG, else the build's settings file; nullptr for none.
    const char* settings_file = nullptr;
};

// The value of an environment variable whose name matches without regard to
// letter case (an exact match first), or nullptr.
const char* environment_value(char* const* envp, std::string_view name);

// The request's variables from an environment block.
RequestEnvironment read_environment(char* const* envp);

// REMOTE_USER when set and not empty, else REMOTE_ADDR when set, else "no".
std::string requester_identity(const RequestEnvironment& environment);
