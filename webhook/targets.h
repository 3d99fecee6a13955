// Where each accepted form is also sent: the "webhooks" setting's targets,
// each a format and a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class HookFormat { standard, slack, discord, teams, ntfy };

struct HookTarget {
    HookFormat format = HookFormat::standard;
    std::string_view url;
};

// "FORMAT URL; FORMAT URL ...": none, and why, for anything else. A URL is
// https://, or http:// that names localhost, 127.0.0.1 or [::1] itself (a
// receiver on the same host); the name is never resolved to decide.
std::optional<std::vector<HookTarget>> hook_targets(std::string_view value, std::string& why);

// "standard", "slack", ...; and the format of a name.
std::string_view format_name(HookFormat format);
std::optional<HookFormat> format_of(std::string_view name);
