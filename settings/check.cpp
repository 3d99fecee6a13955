/*
 * Judges the program's settings, one value at a time and in combination, and reads the structured
 * ones into their parts. A value enters at setting_problem, goes on to archive_setting_problem and
 * from there to guard_setting_problem; the first test it fails supplies the error text, and an
 * empty string means no objection. The functions that weigh several settings against each other
 * answer by the same rule. Parsers such as rate_limit_of, redis_place and network_of double as the
 * tests, so what passes the check is what the parser can read. Values that may hold a password are
 * masked by state_shown and archive_shown, or left out of the error text.
 */
#include "settings/check.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "form/decode.h"
#include "form/fields.h"
#include "form/text.h"
#include "smtp/relay.h"
#include "webhook/targets.h"

namespace {

// Upper bounds handed to the number parser. The error texts in setting_problem spell the same
// numbers out, so a change here needs one there too.
constexpr unsigned long TIMEOUT_MOST = 3600;
constexpr unsigned long MAX_FORM_MOST = 1073741824;
constexpr unsigned long SPOOL_MAX_MOST = 1000000;
constexpr unsigned long SPOOL_DAYS_MOST = 365;

// The view need not end in a NUL, which stat requires, hence the copy into a string. stat follows
// symbolic links, so a link to a directory counts; a failed call, whatever its cause, counts as no
// directory.
bool is_directory(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A redirect's target: a path of this site ("/thanks.html", not "//host"),
// or an http or https URL with a host; nothing a Location line or an
// attribute could be broken by.
bool is_redirect_target(std::string_view url) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
    }
    // A leading '/' settles the case: "/" and "/thanks.html" pass, while "//host" is refused
    // because a browser reads it as a URL on another host.
    if (!url.empty() && url[0] == '/') return url.size() == 1 || url[1] != '/';
    const std::size_t scheme = text::equals_ignore_case(url.substr(0, 7), "http://")    ? 7
                               : text::equals_ignore_case(url.substr(0, 8), "https://") ? 8
                                                                                        : 0;
    // A host must follow.
    return scheme > 0 && url.size() > scheme && url.find_first_of("/?#", scheme) != scheme;
}

// Each ';'-separated entry names a field.
bool is_field_list(std::string_view list) {
    // An empty list fails, as does a ';' at the end, since both leave an empty entry: "name;"
    // gives "name" and then "". Callers that allow an empty setting must test for that first.
    for (;;) {
        const std::size_t end = list.find(';');
        if (text::trim_blanks(list.substr(0, end)).empty()) return false;
        if (end == std::string_view::npos) return true;
        list.remove_prefix(end + 1);
    }
}

// An address as it goes into RCPT TO and a header as it stands.
bool is_plain_address(std::string_view address) {
    // Refusing ',', ';' and ':' also keeps the list formats unambiguous, as those characters
    // separate addresses, alias entries and alias keys.
    return !address.empty() && address.find('@') != std::string_view::npos &&
           address.find_first_of(" \t\r\n<>\"\\,;:") == std::string_view::npos;
}

// "addr, addr": one address at least, each plain.
bool is_address_list(std::string_view list) {
    // Blanks around an address are dropped before the test, so "a@x, b@y" passes; a trailing comma
    // leaves an empty address and fails.
    for (;;) {
        const std::size_t end = list.find(',');
        if (!is_plain_address(text::trim_blanks(list.substr(0, end)))) return false;
        if (end == std::string_view::npos) return true;
        list.remove_prefix(end + 1);
    }
}

// "key: addr, addr; key: addr", no key twice.
bool is_alias_list(std::string_view list) {
    // The keys are views into the caller's text, good for the length of this call; no copies are
    // made.
    std::vector<std::string_view> keys;
    for (;;) {
        const std::size_t end = list.find(';');
        const std::string_view entry = list.substr(0, end);
        // The first colon ends the key. A second one in the same entry falls into the address
        // part, where is_plain_address refuses it, so a forgotten ';' between two entries is
        // caught.
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view key = text::trim_blanks(entry.substr(0, colon));
        if (key.empty() || !is_address_list(entry.substr(colon + 1))) return false;
        // Keys are compared without regard to case, so "Sales" and "sales" count as the same key
        // twice.
        if (std::any_of(keys.begin(), keys.end(), [key](std::string_view seen) {
                return text::equals_ignore_case(seen, key);
            }))
            return false;
        keys.push_back(key);
        if (end == std::string_view::npos) return true;
        list.remove_prefix(end + 1);
    }
}

// A whole number from 0 to most; none else.
std::optional<unsigned long> number_from_zero(std::string_view value, unsigned long most) {
    // A 0 from whole_number is taken as a refusal, so a real zero has to be recognised by its text
    // beforehand. Only the exact "0" counts here, not "00".
    if (value == "0") return 0;
    const unsigned long n = text::whole_number(value, most);
    if (n == 0) return std::nullopt;
    return n;
}

// "0.5": from 0 to 1.
bool is_score(std::string_view value) {
    // The text is judged digit by digit, without conversion to a floating-point number, so the
    // locale's decimal sign plays no part.
    if (value.empty() || value.size() > 8) return false;
    const std::size_t dot = value.find('.');
    const std::string_view whole = value.substr(0, dot);
    const std::string_view part =
        dot == std::string_view::npos ? std::string_view{} : value.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Digits are needed before the dot and, when there is a dot, after it: "1" passes, ".5" and
    // "1." do not.
    if (whole.empty() || !digits(whole) || !digits(part)) return false;
    if (dot != std::string_view::npos && part.empty()) return false;
    // With a whole part of 1 the fraction must be all zeros, so "1.00" passes and "1.01" fails.
    // Otherwise the whole part must be zeros, which lets "0.75" through and stops "2".
    if (whole == "1") return part.find_first_not_of('0') == std::string_view::npos;
    return whole.find_first_not_of('0') == std::string_view::npos;
}

// The first test covers the characters and the host but would also accept a path or plain http;
// the second narrows it to https.
bool is_https_url(std::string_view url) {
    return is_redirect_target(url) && text::equals_ignore_case(url.substr(0, 8), "https://");
}

#ifndef VESTRANO_POSTGRES
// A build that does not set the macro counts as having PostgreSQL; one without it must define the
// macro as 0.
#define VESTRANO_POSTGRES 1
#endif
// libpq is a shared library alone: the static program has none.
constexpr bool POSTGRES_BUILT = VESTRANO_POSTGRES != 0;

// The accepted values of captcha. A new name also needs a line in vendor_url if a vendor's server
// verifies its tokens; altcha has none there and depends on the state directory instead, as
// guard_problem demands.
constexpr std::string_view CAPTCHAS[] = {"turnstile", "hcaptcha", "recaptcha", "altcha"};
constexpr unsigned long RATE_FORMS_MOST = 100;
// Thirty days, in seconds. rate_limit_of divides this by the unit, so the limit on the count
// differs by unit: 720 for hours, 30 for days.
constexpr long RATE_SECONDS_MOST = 30L * 86400;
constexpr unsigned long MAX_LINKS_MOST = 1000;
// A kept relay connection lives 300 s at most.
constexpr unsigned long RELAY_KEEP_MOST = 300;
constexpr unsigned long ARCHIVE_DAYS_MOST = 36500;  // a hundred years: "for ever" is 0

// User names as a web server's authentication sets REMOTE_USER, each a
// word of its own.
bool is_user_list(std::string_view list) {
    // The cast matters where char is signed: without it a byte of a UTF-8 name would be negative,
    // compare below 0x20 and be refused as a control character. Tab passes because it separates
    // names.
    return std::none_of(list.begin(), list.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F || c == '"' ||
               c == '\\' || c == '<' || c == '>';
    });
}

// Each blank-separated word of the list, in turn.
template <typename Take>
void each_word(std::string_view list, Take take) {
    // Runs of blanks count as one separator, and leading or trailing blanks yield no empty word.
    // The last word has no blank after it, so the npos of the search is cut to the list's size
    // before it is used as a length.
    while (!list.empty()) {
        const std::size_t start = list.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        list.remove_prefix(start);
        const std::size_t end = std::min(list.find_first_of(" \t"), list.size());
        take(list.substr(0, end));
        list.remove_prefix(end);
    }
}

// One unreadable word spoils the whole list. A list of nothing but blanks passes, as there is no
// word to object to.
bool all_networks(std::string_view list) {
    bool good = true;
    each_word(list, [&good](std::string_view word) { good = good && network_of(word); });
    return good;
}

// Compares the whole bytes of the prefix, then the bits left over. For a /20, 20 / 8 gives 2 bytes
// for memcmp and 4 bits remain, so the mask 0xF0 compares the upper half of the third byte.
bool within(const Network& network, const Network& address) {
    if (network.family != address.family) return false;
    const int whole = network.prefix / 8;
    if (std::memcmp(network.bytes, address.bytes, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = network.prefix % 8;
    // Leaving here is needed as well as quick: with an IPv6 prefix of 128, whole is 16, one past
    // the last address byte. A prefix of 0 also ends here and matches every address of its family.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace

// "5/1h" splits at the slash into 5 forms and the period "1h"; the unit is 3600 and the count 1,
// which gives 5 forms in 3600 seconds.
std::optional<RateLimit> rate_limit_of(std::string_view value) {
    const std::size_t slash = value.find('/');
    // At least two characters must follow the slash, a digit and the unit letter. That also
    // guarantees period is not empty, which back() below relies on.
    if (slash == std::string_view::npos || value.size() < slash + 3) return std::nullopt;
    const unsigned long forms = text::whole_number(value.substr(0, slash), RATE_FORMS_MOST);
    const std::string_view period = value.substr(slash + 1);
    long unit = 0;
    switch (period.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    // Bounding the count by the limit divided by the unit means the product below stays within
    // thirty days and cannot overflow: "31d" is refused because 2592000 / 86400 is 30.
    const unsigned long count = text::whole_number(
        period.substr(0, period.size() - 1), static_cast<unsigned long>(RATE_SECONDS_MOST / unit));
    if (forms == 0 || count == 0) return std::nullopt;
    return RateLimit{forms, static_cast<long>(count) * unit};
}

// The service that verifies a token, for the three vendors that run one. Anything else, altcha and
// an empty name included, gets an empty view.
std::string_view vendor_url(std::string_view captcha) {
    if (captcha == "turnstile") return "https://challenges.cloudflare.com/turnstile/v0/siteverify";
    if (captcha == "hcaptcha") return "https://api.hcaptcha.com/siteverify";
    if (captcha == "recaptcha") return "https://www.google.com/recaptcha/api/siteverify";
    return {};
}

// Reports one problem at a time, the first found. It looks at how the settings fit together, not
// at their form, which guard_setting_problem judges.
std::string guard_problem(std::string_view captcha, std::string_view captcha_secret,
                          std::string_view state, std::string_view rate_limit) {
    if (!captcha.empty() && captcha_secret.empty())
        return "captcha " + std::string(captcha) + " needs its captcha_secret";
    if (state.empty() && captcha == "altcha")
        return "captcha altcha needs a state directory, for the challenges already used";
    if (state.empty() && !rate_limit.empty())
        return "rate_limit needs a state directory, for the counts";
    return {};
}

// An empty token URL means OAuth is not in use, so the rest is left unjudged. Otherwise a password
// must be absent, and the user, the client id and the relay must be present, tested in that order.
std::string oauth_problem(std::string_view token_url, std::string_view client_id,
                          std::string_view password, std::string_view user,
                          std::string_view relay) {
    if (token_url.empty()) return {};
    if (!password.empty())
        return "oauth_token_url and password: the login is a token or a password, not both";
    if (user.empty()) return "oauth_token_url needs user, the mailbox that logs in";
    if (client_id.empty()) return "oauth_token_url needs oauth_client_id";
    if (relay.empty()) return "oauth_token_url needs a relay to log in to";
    return {};
}

// Delivery after the answer needs somewhere to hold the message once the visitor has been
// answered, so this mode is refused without a spool; "now" works with or without one.
std::string delivery_problem(std::string_view deliver, std::string_view spool) {
    if (deliver == "after-answer" && spool.empty())
        return "deliver after-answer needs a spool, where the message waits to be delivered";
    return {};
}

namespace {

// "whsec_" and base64 of at least 18 bytes (Standard Webhooks' secrets
// are 24 to 64).
bool is_webhook_secret(std::string_view value) {
    constexpr std::string_view PREFIX = "whsec_";
    if (value.substr(0, PREFIX.size()) != PREFIX) return false;
    const std::string_view code = value.substr(PREFIX.size());
    // Padded base64 comes in groups of four characters, so other lengths cannot be complete. The
    // size is bounded before the code below subtracts 2 from it, which would wrap around for a
    // shorter text.
    if (code.size() < 24 || code.size() % 4 != 0 || code.size() > 4096) return false;
    const std::size_t pad = code.find('=');
    // Padding may stand in the last two places alone and must run to the end: "...ab==" and
    // "...abc=" pass, "...a=b=" does not.
    if (pad != std::string_view::npos &&
        (pad < code.size() - 2 || code.find_first_not_of('=', pad) != std::string_view::npos))
        return false;
    return code.substr(0, pad).find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
           std::string_view::npos;
}

}  // namespace

std::string webhook_problem(std::string_view webhooks, std::string_view secret,
                            std::string_view spool) {
    if (webhooks.empty()) return {};
    if (spool.empty()) return "webhooks need a spool, which keeps each delivery until it is made";
    // The reason is dropped on purpose of this test: a list that cannot be parsed gives no targets
    // and so no complaint here, since guard_setting_problem already reports it with its reason.
    std::string why;
    const std::optional<std::vector<HookTarget>> targets = hook_targets(webhooks, why);
    const bool standard =
        targets && std::any_of(targets->begin(), targets->end(), [](const HookTarget& target) {
            return target.format == HookFormat::standard;
        });
    // One target in the standard format is enough to require the secret; lists without such a
    // target may leave it empty.
    if (standard && secret.empty())
        return "a standard webhook needs its webhook_secret (whsec_ and the key in base64)";
    return {};
}

// Viewers without an archive are refused, but an archive without viewers is not.
std::string archive_problem(std::string_view archive, std::string_view viewers) {
    if (!viewers.empty() && archive.empty())
        return "archive_viewers need an archive, whose forms its page shows";
    return {};
}

namespace {

// Neither prefix begins the other, so the order in which they are tested does not matter.
constexpr std::string_view REDIS_TCP = "redis://";
constexpr std::string_view REDIS_UNIX = "redis+unix://";

// What a db number's text says, or -1.
long database_of(std::string_view text) {
    if (text.empty()) return 0;
    const unsigned long db = text::whole_number(text, 1000);
    return db == 0 && text != "0" ? -1 : static_cast<long>(db);
}

}  // namespace

// Tells a Redis URL from a directory by the scheme alone. The rest may still be malformed, so
// redis_place has to be asked before the value is used.
bool is_redis_state(std::string_view state) {
    return state.substr(0, REDIS_TCP.size()) == REDIS_TCP ||
           state.substr(0, REDIS_UNIX.size()) == REDIS_UNIX;
}

std::optional<RedisPlace> redis_place(std::string_view url) {
    RedisPlace place;
    const bool unix_socket = url.substr(0, REDIS_UNIX.size()) == REDIS_UNIX;
    if (!unix_socket && url.substr(0, REDIS_TCP.size()) != REDIS_TCP) return std::nullopt;
    std::string_view rest = url.substr(unix_socket ? REDIS_UNIX.size() : REDIS_TCP.size());
    if (rest.find_first_of(" \t\r\n\"\\") != std::string_view::npos) return std::nullopt;
    // The login, before the last '@' (a password may hold one, encoded or not).
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view login = rest.substr(0, at);
        const std::size_t colon = login.find(':');
        // A login must have a colon, so a lone name before '@' is refused. The user may be empty,
        // as in ":secret@", but the password may not.
        if (colon == std::string_view::npos) return std::nullopt;
        // The split at the first colon comes before decoding, so a colon within the user name can
        // be written as %3A without being taken for the separator.
        place.user = url_decode(login.substr(0, colon));
        place.password = url_decode(login.substr(colon + 1));
        if (place.password.empty()) return std::nullopt;
        rest = rest.substr(at + 1);
    }
    if (unix_socket) {
        // A socket URL uses '?' for the database because its slashes belong to the path:
        // "/run/r.sock?db=3" gives that path and database 3. "db=" is the one option accepted.
        const std::size_t query = rest.find('?');
        place.path = std::string(rest.substr(0, query));
        if (place.path.empty() || place.path.front() != '/') return std::nullopt;
        if (query != std::string_view::npos) {
            const std::string_view option = rest.substr(query + 1);
            if (option.substr(0, 3) != "db=") return std::nullopt;
            place.db = database_of(option.substr(3));
        }
        return place.db < 0 ? std::nullopt : std::optional<RedisPlace>(place);
    }
    const std::size_t slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    if (slash != std::string_view::npos) place.db = database_of(rest.substr(slash + 1));
    // Brackets keep the colons of an IPv6 address apart from the one before the port. After the
    // closing bracket there may be nothing or a ':' and the port.
    if (!host_port.empty() && host_port.front() == '[') {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        place.host = std::string(host_port.substr(1, close - 1));
        host_port = host_port.substr(close + 1);
        if (!host_port.empty() && host_port.front() != ':') return std::nullopt;
    } else {
        const std::size_t colon = host_port.find(':');
        place.host = std::string(host_port.substr(0, colon));
        // Both branches leave host_port either empty or starting with ':', which is why the port
        // is read from position 1 below.
        host_port = colon == std::string_view::npos ? "" : host_port.substr(colon);
    }
    if (!host_port.empty()) {
        const unsigned long port = text::whole_number(host_port.substr(1), 65535);
        if (port == 0) return std::nullopt;
        place.port = static_cast<int>(port);
    }
    // A bad database number is carried as -1 down to this point and refused here together with an
    // empty host.
    if (place.host.empty() || place.db < 0) return std::nullopt;
    return place;
}

std::string state_shown(std::string_view state) {
    if (!is_redis_state(state)) return std::string(state);
    const std::size_t at = state.rfind('@');
    const std::size_t scheme = state.find("://") + 3;
    if (at == std::string_view::npos) return std::string(state);
    const std::string_view login = state.substr(scheme, at - scheme);
    const std::size_t colon = login.find(':');
    return std::string(state.substr(0, scheme)) + std::string(login.substr(0, colon)) +
           ":(not shown)" + std::string(state.substr(at));
}

// An unknown name gives SETTING_NAMES.size(), one past the last index, so the caller must compare
// before indexing with the result.
std::size_t setting_index(std::string_view name) {
    return static_cast<std::size_t>(std::find(SETTING_NAMES.begin(), SETTING_NAMES.end(), name) -
                                    SETTING_NAMES.begin());
}

// Tests one value by itself; conflicts between settings are left to the functions that take
// several. The name is looked up first, so a misspelt setting is reported rather than passing for
// want of a test.
std::string setting_problem(std::string_view name, std::string_view value) {
    if (setting_index(name) == SETTING_NAMES.size())
        return "unknown name \"" + std::string(name) + "\"";
    // A result of 0 means refused, and as the range starts at 1, a typed 0 is turned down by the
    // same comparison.
    if (name == "timeout" && text::whole_number(value, TIMEOUT_MOST) == 0)
        return "timeout \"" + std::string(value) + "\": a whole number of seconds from 1 to 3600";
    if (name == "max_form" && text::whole_number(value, MAX_FORM_MOST) == 0)
        return "max_form \"" + std::string(value) +
               "\": a whole number of bytes from 1 to 1073741824";
    // The sender goes into MAIL FROM and From as it stands.
    if (name == "sender" && value.find_first_of(" \t\r\n<>\"\\") != std::string_view::npos)
        return "sender \"" + std::string(value) +
               "\": an address has no white space, '<', '>', quotes or backslashes";
    // Browsers hide nothing by the field's name alone: a control field has a meaning of its own to
    // the program, so it cannot also serve as the trap.
    if (name == "honeypot" && is_control_field(value))
        return "honeypot \"" + std::string(value) +
               "\" is a control field; name a field of its own";
    if (name == "templates" && !is_directory(value))
        return "templates \"" + std::string(value) + "\": no such directory";
    // What matters here is whether the address can be parsed, so the result is dropped. The mode
    // passed is a fixed one, because tls is a setting of its own and is judged separately.
    if (name == "relay" && !value.empty() && !relay_address(value, TlsMode::starttls))
        return "relay \"" + std::string(value) +
               "\": a host name, an IPv4 address or [IPv6], then perhaps :port";
    if (name == "tls" && !tls_mode(value))
        return "tls \"" + std::string(value) + "\": starttls, implicit or off";
    if (name == "redirect" && !value.empty() && !is_redirect_target(value))
        return "redirect \"" + std::string(value) +
               "\": an http:// or https:// URL, or a path beginning with one '/', without "
               "blanks, quotes, '<', '>', backslashes or bytes beyond ASCII";
    if (name == "required" && !value.empty() && !is_field_list(value))
        return "required \"" + std::string(value) + "\": ';'-separated field names, none empty";
    // The spool is looked for when a message needs it: a package makes it
    // where it installs, not where it is built.
    if (name == "spool" && !value.empty() && value.front() != '/')
        return "spool \"" + std::string(value) + "\": an absolute path";
    if (name == "spool_max" && text::whole_number(value, SPOOL_MAX_MOST) == 0)
        return "spool_max \"" + std::string(value) +
               "\": a whole number of messages from 1 to 1000000";
    if (name == "spool_days" && text::whole_number(value, SPOOL_DAYS_MOST) == 0)
        return "spool_days \"" + std::string(value) + "\": a whole number of days from 1 to 365";
    // A trailing '/' would name a directory, not a file to write to. The test for an empty value
    // comes first because front() and back() need at least one character.
    if (name == "log" && !value.empty() && value != "syslog" &&
        (value.front() != '/' || value.back() == '/'))
        return "log \"" + std::string(value) + "\": syslog, or the absolute path of a file";
    if (name == "ca" && !value.empty() && !is_file(value))
        return "ca \"" + std::string(value) + "\": no such file";
    if (name == "relay_keep" && !number_from_zero(value, RELAY_KEEP_MOST))
        return "relay_keep \"" + std::string(value) +
               "\": a whole number of seconds from 0 (none) to 300";
    if (name == "deliver" && value != "now" && value != "after-answer")
        return "deliver \"" + std::string(value) + "\": now or after-answer";
    // Names without a test above travel on through the next two functions; one that is tested
    // nowhere ends with an empty string and is accepted.
    return archive_setting_problem(name, value);
}

std::string archive_setting_problem(std::string_view name, std::string_view value) {
    const std::string quoted = std::string(name) + " \"" + std::string(value) + "\": ";
    // Like the spool, the database is found where the program runs.
    if (name == "archive" && is_postgres_archive(value)) {
        if (!POSTGRES_BUILT)
            return std::string(name) +
                   ": this build has no PostgreSQL (a static program cannot carry libpq): build "
                   "with -DVESTRANO_STATIC=OFF, as Debian's package is (the value is not shown)";
        if (value.find_first_of(" \t\r\n\"\\<>") != std::string_view::npos)
            return std::string(name) +
                   ": a postgresql:// URL without blanks, quotes or backslashes (the value is not "
                   "shown)";
        return guard_setting_problem(name, value);
    }
    if (name == "archive" && !value.empty() && (value.front() != '/' || value.back() == '/'))
        return quoted + "the absolute path of a file, or a postgresql:// URL";
    if (name == "archive_days" && !number_from_zero(value, ARCHIVE_DAYS_MOST))
        return quoted + "a whole number of days from 0 (for ever) to 36500";
    if (name == "archive_viewers" && !is_user_list(value))
        return quoted + "blank-separated user names without quotes, '<', '>' or backslashes";
    if (name == "archive_addresses" && value != "yes" && value != "no") return quoted + "yes or no";
    return guard_setting_problem(name, value);
}

// The last link of the chain, also reached for settings tested earlier. The texts built on quoted
// repeat the value; the settings that can hold a secret use the bare name instead.
std::string guard_setting_problem(std::string_view name, std::string_view value) {
    const std::string quoted = std::string(name) + " \"" + std::string(value) + "\": ";
    // Empty means the setting is not in use, so it passes whatever the name. The tests below rely
    // on this: front() needs a character, and the list checks refuse an empty list.
    if (value.empty()) return {};
    if (name == "captcha" &&
        std::find(std::begin(CAPTCHAS), std::end(CAPTCHAS), value) == std::end(CAPTCHAS))
        return quoted + "turnstile, hcaptcha, recaptcha or altcha";
    if ((name == "captcha_url" || name == "oauth_token_url") && !is_https_url(value))
        return quoted + "an https:// URL without blanks, quotes, '<', '>' or backslashes";
    if (name == "captcha_ca" && !is_file(value)) return quoted + "no such file";
    if (name == "captcha_score" && !is_score(value)) return quoted + "a number from 0 to 1";
    if (name == "captcha_action" && value.find_first_of(" \t\"\\<>") != std::string_view::npos)
        return quoted + "a name without blanks, quotes, '<', '>' or backslashes";
    // A Redis URL may hold a password, so its error text shows the expected form and not the
    // value. A plain directory path, tested next, is quoted as usual.
    if (name == "state" && is_redis_state(value) && !redis_place(value))
        return std::string(name) +
               ": redis://[USER:PASSWORD@]HOST[:PORT][/DB] or "
               "redis+unix://[USER:PASSWORD@]/PATH[?db=N] (the value is not shown)";
    if (name == "state" && !is_redis_state(value) && value.front() != '/')
        return quoted + "an absolute path, or a redis:// or redis+unix:// URL";
    if (name == "metrics_from" && !all_networks(value))
        return quoted + "blank-separated addresses or CIDR networks (192.0.2.0/24, ::1)";
    if (name == "state_prefix" &&
        (value.size() > 64 || value.find_first_of(" \t\r\n\"\\") != std::string_view::npos))
        return quoted + "at most 64 bytes, without blanks, quotes or backslashes";
    // The parser's own reason is returned as it stands, since it knows which part of the list it
    // could not read.
    if (name == "webhooks") {
        std::string why;
        if (!hook_targets(value, why)) return why;
    }
    if (name == "webhook_secret" && !is_webhook_secret(value))
        return std::string(name) + ": \"whsec_\" and the key in base64 (the value is not shown)";
    if (name == "webhook_ca" && !is_file(value)) return quoted + "no such file";
    if (name == "rate_limit" && !rate_limit_of(value))
        return quoted +
               "forms/period: a number of forms from 1 to 100, '/', then a number and "
               "s, m, h or d, at most 30 days (5/1h, 3/10m, 20/1d)";
    if (name == "max_links" && !number_from_zero(value, MAX_LINKS_MOST))
        return quoted + "a whole number of links from 0 to 1000";
    if (name == "blocked" && !is_field_list(value))
        return quoted + "';'-separated words or phrases, none empty";
    if (name == "aliases" && !is_alias_list(value))
        return quoted +
               "\"key: address, address; key: address\", each key once, each address "
               "without blanks, quotes, '<', '>' or backslashes";
    if ((name == "cc" || name == "bcc") && !is_address_list(value))
        return quoted + "','-separated addresses without blanks, quotes, '<', '>' or backslashes";
    return {};
}

// A login over an unencrypted connection would send the credentials in the clear, so it is
// refused. In a build without TLS a login fails either way: with tls off by this line, with
// another mode by the next.
std::string combination_problem(std::string_view tls, bool login) {
    if (login && tls == "off") return "a login needs TLS: tls is off";
#if !VESTRANO_OPENSSL
    if (tls != "off") return "this build has no TLS: tls must be off";
#endif
    return {};
}

std::optional<Network> network_of(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    // inet_pton stops at a NUL, so a text with one inside would be judged by its first part alone;
    // such a text is refused here.
    if (address.empty() || address.find('\0') != std::string::npos) return std::nullopt;
    Network network;
    if (::inet_pton(AF_INET, address.c_str(), network.bytes) == 1)
        network.family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), network.bytes) == 1)
        network.family = AF_INET6;
    else
        return std::nullopt;
    const int most = network.family == AF_INET ? 32 : 128;
    network.prefix = most;
    if (slash == std::string_view::npos) return network;
    const std::string_view bits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the conversion small; signs and blanks are refused.
    // "/0" is valid and covers the whole family.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != bits.npos)
        return std::nullopt;
    network.prefix = static_cast<int>(text::leading_number(bits, 10));
    if (network.prefix > most) return std::nullopt;
    return network;
}

// Whether a client's address lies in one of the networks. An unreadable address, or an empty list,
// gives false.
bool address_in_networks(std::string_view networks, std::string_view address) {
    std::optional<Network> client = network_of(address);
    if (!client || address.find('/') != std::string_view::npos) return false;
    // A dual-stack listener writes an IPv4 client as ::ffff:a.b.c.d.
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (client->family == AF_INET6 && std::memcmp(client->bytes, MAPPED, 12) == 0) {
        std::memmove(client->bytes, client->bytes + 12, 4);
        client->family = AF_INET;
        client->prefix = 32;
    }
    // each_word cannot be stopped early, so found keeps the first match while the remaining words
    // go by. A word that is no network is passed over.
    bool found = false;
    each_word(networks, [&](std::string_view word) {
        const std::optional<Network> network = network_of(word);
        found = found || (network && within(*network, *client));
    });
    return found;
}

bool is_postgres_archive(std::string_view archive) {
    return archive.substr(0, 13) == "postgresql://" || archive.substr(0, 11) == "postgres://";
}

namespace {

// Where the URL's password is: after "user:" before '@', or a password=
// parameter's value; npos when it has none.
std::pair<std::size_t, std::size_t> password_span(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {std::string_view::npos, 0};
    const std::size_t authority = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?", authority), url.size());
    // The search for '@' is confined to the part before the first '/' or '?', so an '@' in the
    // path or in a parameter is not taken for the end of a login.
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at > authority) {
        const std::size_t colon = url.substr(0, at).find(':', authority);
        if (colon != std::string_view::npos) return {colon + 1, at - colon - 1};
    }
    // Steps from the '?' to each '&' in turn and compares the name right after it, so "xpassword="
    // does not match. The value begins 10 places on: the separator and the nine characters of
    // "password=".
    for (std::size_t from = url.find('?'); from != std::string_view::npos;
         from = url.find('&', from + 1)) {
        if (url.substr(from + 1, 9) != "password=") continue;
        const std::size_t value = from + 10;
        return {value, std::min(url.find('&', value), url.size()) - value};
    }
    return {std::string_view::npos, 0};
}

}  // namespace

// The scheme is tested first, so a file path that happens to contain such text is not treated as a
// URL.
bool archive_has_password(std::string_view archive) {
    return is_postgres_archive(archive) && password_span(archive).first != std::string_view::npos;
}

std::string archive_shown(std::string_view archive) {
    if (!archive_has_password(archive)) return std::string(archive);
    const auto [start, size] = password_span(archive);
    return std::string(archive.substr(0, start)) + "(not shown)" +
           std::string(archive.substr(start + size));
}
