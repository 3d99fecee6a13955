// What a setting's value must be to work: one check for the values a build
// is configured with and for those a settings file gives.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The names a settings file knows: the build settings' without "VESTRANO_",
// in lower case, and the file's own.
inline constexpr std::array<std::string_view, 20> SETTING_NAMES = {
    "debug",    "timeout",   "max_form",   "servers", "recipients", "sender",   "referers",
    "honeypot", "templates", "relay",      "tls",     "ca",         "redirect", "required",
    "spool",    "spool_max", "spool_days", "log",     "user",       "password"};

// Where the name stands in SETTING_NAMES, or SETTING_NAMES.size().
std::size_t setting_index(std::string_view name);

// Why the value cannot work for the named setting (a name of the settings
// file: "timeout", "sender", ...), or "" when it can.
std::string setting_problem(std::string_view name, std::string_view value);

// Why the settings cannot work together, or "": a login only over TLS, TLS
// only in a build that has it.
std::string combination_problem(std::string_view tls, bool login);
