#include "https/url.h"

#include "form/text.h"

std::optional<HttpsUrl> https_url(std::string_view url) {
    constexpr std::string_view SCHEME = "https://";
    if (!text::equals_ignore_case(url.substr(0, SCHEME.size()), SCHEME)) return std::nullopt;
    url.remove_prefix(SCHEME.size());
    const std::size_t end = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "/" : url.substr(end);
    target = target.substr(0, target.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // The relay's own reading of "host[:port]" and "[v6]:port", 443 by default.
    std::optional<RelayAddress> peer = relay_address(authority, TlsMode::implicit);
    if (!peer) return std::nullopt;
    // A bracketed v6 address has colons even without a port: "[::1]" gets 443 here, "[::1]:8443"
    // keeps its own.
    if (authority.find(':') == std::string_view::npos ||
        (authority.front() == '[' && authority.back() == ']'))
        peer->port = "443";
    HttpsUrl parsed{std::move(*peer), std::string(authority), std::string(target)};
    // A query right after the host lacks the slash: "?a=1" becomes "/?a=1".
    if (parsed.target.empty() || parsed.target.front() != '/') parsed.target.insert(0, "/");
    return parsed;
}
