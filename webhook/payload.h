// What a webhook target is sent for one accepted form: the Standard
// Webhooks event, or the chat services' messages, each the listing the mail
// holds, made safe for the service (no mention or link a visitor wrote
// comes alive) and cut to its size.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "webhook/targets.h"

struct HookFile {
    std::string field;     // the form field it came in
    std::string filename;  // as the mail names it
    std::string type;
    std::size_t size = 0;
    std::string sha256;  // of its bytes, in hex
};

// The form as a target sees it: never a control field, the honeypot or a
// CAPTCHA token, never a file's bytes.
struct Submission {
    std::string id;  // the message's Message-ID, without its angle brackets
    std::string to;
    std::string from;
    std::string subject;
    std::vector<std::pair<std::string, std::string>> fields;  // in form order
    std::vector<HookFile> files;
    std::time_t accepted = 0;
};

// One delivery as it is made: where, and what. The standard format's
// signature headers are added at each attempt, never kept.
struct HookRequest {
    std::string url;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // besides those of every request
    std::string body;
};

HookRequest hook_request(const HookTarget& target, const Submission& submission);

// The standard event's data: the form as a JSON object, which the
// archive's export writes too.
std::string submission_data(const Submission& submission);

// The time as RFC 3339 in UTC: "2027-01-03T12:00:00Z".
std::string rfc3339(std::time_t when);

// Most bytes (or, for discord, characters) of a chat message: the services'
// own limits.
inline constexpr std::size_t DISCORD_MOST = 2000;
inline constexpr std::size_t TEAMS_MOST = 28000;
inline constexpr std::size_t NTFY_MOST = 4096;
