// What a setting's value must be to work: one check for the values a build
// is configured with and for those a settings file gives.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names a settings file knows: the build settings' without "VESTRANO_",
// in lower case, and the file's own.
inline constexpr std::array<std::string_view, 49> SETTING_NAMES = {
    // clang-format off
    "debug", "timeout", "max_form", "servers", "recipients", "sender", "referers", "honeypot",
    "templates", "relay", "tls", "ca", "redirect", "required", "spool", "spool_max",
    "spool_days", "log", "user", "password", "captcha", "captcha_secret", "captcha_url",
    "captcha_ca", "captcha_score", "captcha_action", "state", "rate_limit", "max_links",
    "blocked", "aliases", "cc", "bcc", "oauth_token_url", "oauth_client_id",
    "oauth_client_secret", "oauth_scope", "oauth_refresh_token", "relay_keep", "deliver",
    "webhooks", "webhook_secret", "webhook_ca", "archive", "archive_days", "archive_viewers",
    "archive_addresses", "state_prefix", "metrics_from"
    // clang-format on
};

// Where the name stands in SETTING_NAMES, or SETTING_NAMES.size().
std::size_t setting_index(std::string_view name);

// Why the value cannot work for the named setting (a name of the settings
// file: "timeout", "sender", ...), or "" when it can.
std::string setting_problem(std::string_view name, std::string_view value);
// The same for the archive's settings, and those that keep robots out (each
// part of setting_problem).
std::string archive_setting_problem(std::string_view name, std::string_view value);
std::string guard_setting_problem(std::string_view name, std::string_view value);

// Why the settings cannot work together, or "": a login only over TLS, TLS
// only in a build that has it.
std::string combination_problem(std::string_view tls, bool login);

// The settings of the robot checks that must go together, or "": a CAPTCHA
// needs its secret, ALTCHA and the rate limit a state directory.
std::string guard_problem(std::string_view captcha, std::string_view captcha_secret,
                          std::string_view state, std::string_view rate_limit);

// The OAuth 2.0 login's settings that must go together, or "": a token
// endpoint with a relay, a user (the mailbox) and a client, and no password.
std::string oauth_problem(std::string_view token_url, std::string_view client_id,
                          std::string_view password, std::string_view user, std::string_view relay);

// How the message is delivered that must go together, or "": an answer
// before the delivery needs the spool that holds the message meanwhile.
std::string delivery_problem(std::string_view deliver, std::string_view spool);

// The webhooks' settings that must go together, or "": a spool that keeps
// each delivery until it is made, and a secret for a standard target.
std::string webhook_problem(std::string_view webhooks, std::string_view secret,
                            std::string_view spool);

// The archive's settings that must go together, or "": its page's viewers
// need an archive to see.
std::string archive_problem(std::string_view archive, std::string_view viewers);

// Where the Redis is, from "redis://[USER:PASSWORD@]HOST[:PORT][/DB]" or
// "redis+unix://[USER:PASSWORD@]/PATH[?db=N]".
struct RedisPlace {
    std::string host;  // "" for a Unix socket
    int port = 6379;
    std::string path;  // the socket's
    std::string user;
    std::string password;
    long db = 0;
};
std::optional<RedisPlace> redis_place(std::string_view url);

// The state's text with its password, if any, replaced: for --check.
std::string state_shown(std::string_view state);

// An address or a CIDR network ("192.0.2.0/24", "2001:db8::/32", "::1").
struct Network {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    int prefix = 0;  // bits that must match
};
std::optional<Network> network_of(std::string_view text);

// Whether the address (an IPv4 one also as IPv6 writes it, ::ffff:a.b.c.d)
// is in one of the blank-separated networks.
bool address_in_networks(std::string_view networks, std::string_view address);

// Whether the archive names a PostgreSQL (a postgresql:// or postgres://
// URL, libpq's own) rather than a SQLite file.
bool is_postgres_archive(std::string_view archive);

// Whether the archive's URL holds a password (after the user, or as a
// password= parameter).
bool archive_has_password(std::string_view archive);

// The archive's text with its password, if any, replaced: for --check.
std::string archive_shown(std::string_view archive);

// Whether the state names a Redis rather than a directory.
bool is_redis_state(std::string_view state);

// A rate limit: at most forms in seconds.
struct RateLimit {
    unsigned long forms = 0;
    long seconds = 0;
};
// "N/PERIOD", PERIOD a whole number and s, m, h or d ("5/1h", "3/10m");
// none for anything else.
std::optional<RateLimit> rate_limit_of(std::string_view value);

// The default verify endpoint of a CAPTCHA vendor; "" for altcha.
std::string_view vendor_url(std::string_view captcha);
