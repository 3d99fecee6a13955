/*
 * Takes the host out of a URL and checks it against a list of hosts. origin_allowed_by picks which
 * header to judge, origin_listed gets the host through url_host, and name_listed compares it with
 * the entries. An Origin that is neither empty nor "null" decides alone, even when the Referer
 * would pass.
 */
#include "checks/origin.h"

#include "checks/allow.h"

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> url_host(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end)))
        return std::nullopt;
    std::string_view host = url.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    const std::size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
        // The colons inside the brackets belong to the address, so the port is dropped by ending
        // at ']'.
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

bool origin_listed(std::string_view list, std::string_view url) {
    if (list.empty()) return true;
    const std::optional<std::string_view> host = url_host(url);
    return host && name_listed(list, *host);
}

bool origin_allowed_by(std::string_view list, std::optional<std::string_view> origin,
                       std::optional<std::string_view> referer) {
    if (list.empty()) return true;
    // A browser sends "null" for a page without a site of its own (a file, a sandbox).
    if (!origin || origin->empty() || *origin == "null") origin = referer;
    return origin && origin_listed(list, *origin);
}
