/*
 * Parses the setting's text into format and URL pairs, all or nothing: the first bad entry ends
 * the parse with its reason in why. hook_targets splits the text, finds the format through
 * format_of and puts the URL to url_allowed, which judges the text alone. The resulting targets
 * point into the setting's text, so that text must outlive them. Both name lookups read one table,
 * so an entry added there serves both directions.
 */
#include "webhook/targets.h"

#include <iterator>
#include <utility>

namespace {

constexpr std::pair<std::string_view, HookFormat> FORMATS[] = {{"standard", HookFormat::standard},
                                                               {"slack", HookFormat::slack},
                                                               {"discord", HookFormat::discord},
                                                               {"teams", HookFormat::teams},
                                                               {"ntfy", HookFormat::ntfy}};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The host part of what follows "scheme://": up to the port, path or query.
std::string_view host_of(std::string_view rest) {
    // An IPv6 address has colons of its own, so it is taken up to its closing bracket, brackets
    // included: "[::1]:8080/x" gives "[::1]". Without that bracket the host comes back empty,
    // which url_allowed refuses.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t end = rest.find(']');
        return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end + 1);
    }
    return rest.substr(0, rest.find_first_of(":/?#"));
}

bool url_allowed(std::string_view url, std::string& why) {
    constexpr std::string_view SECURE = "https://", PLAIN = "http://";
    const bool secure = url.substr(0, SECURE.size()) == SECURE;
    const bool plain = url.substr(0, PLAIN.size()) == PLAIN;
    const std::string_view rest = url.substr(secure ? SECURE.size() : plain ? PLAIN.size() : 0);
    const std::string_view host = host_of(rest);
    // An @ before the path turns the text ahead of it into user info and the text after it into
    // the real host: "localhost:80@other" would otherwise pass as localhost. With no @ the find
    // gives npos, which is never less than the other position.
    if ((!secure && !plain) || host.empty() || rest.find('@') < rest.find_first_of("/?#")) {
        why = "\"" + std::string(url) + "\" is no https:// URL";
        return false;
    }
    if (plain && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
        why = "\"" + std::string(url) +
              "\": http:// only to this host (localhost, 127.0.0.1 or [::1]); use https://";
        return false;
    }
    if (url.find_first_of(" \t\r\n\"\\") != std::string_view::npos) {
        why = "\"" + std::string(url) + "\" holds a space or a quote";
        return false;
    }
    return true;
}

}  // namespace

std::string_view format_name(HookFormat format) {
    for (const auto& [name, known] : FORMATS)
        if (known == format) return name;
    return "standard";
}

std::optional<HookFormat> format_of(std::string_view name) {
    for (const auto& [known_name, format] : FORMATS)
        if (known_name == name) return format;
    return std::nullopt;
}

std::optional<std::vector<HookTarget>> hook_targets(std::string_view value, std::string& why) {
    std::vector<HookTarget> targets;
    while (!value.empty()) {
        const std::size_t end = value.find(';');
        const std::string_view item = trimmed(value.substr(0, end));
        // The rest is cut off before the item is looked at, so the continue below for an empty
        // item (";;" or a final ";") still moves the loop on. A ";" splits even inside a URL.
        value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
        if (item.empty()) continue;
        const std::size_t blank = item.find_first_of(" \t");
        const std::string_view name = item.substr(0, blank);
        const std::string_view url =
            blank == std::string_view::npos ? std::string_view{} : trimmed(item.substr(blank));
        const std::optional<HookFormat> format = format_of(name);
        if (!format) {
            why = "webhooks: \"" + std::string(name) +
                  "\" is no format (standard, slack, discord, teams or ntfy)";
            return std::nullopt;
        }
        if (url.empty()) {
            why = "webhooks: " + std::string(name) + " needs its URL";
            return std::nullopt;
        }
        std::string problem;
        if (!url_allowed(url, problem)) {
            why = "webhooks: " + problem;
            return std::nullopt;
        }
        targets.push_back({*format, url});
    }
    // An empty setting gives an empty list; nullopt is kept for errors. Order and duplicates stay
    // as written.
    return targets;
}
