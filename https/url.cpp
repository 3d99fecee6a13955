#include "https/url.h"

#include "form/text.h"

namespace {

std::optional<HttpsUrl> url_of(std::string_view url, bool plain) {
    const std::string_view scheme = plain ? "http://" : "https://";
    if (!text::equals_ignore_case(url.substr(0, scheme.size()), scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const std::size_t end = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "/" : url.substr(end);
    target = target.substr(0, target.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // The relay's own reading of "host[:port]" and "[v6]:port", 443 by default.
    std::optional<RelayAddress> peer = relay_address(authority, TlsMode::implicit);
    if (!peer) return std::nullopt;
    if (authority.find(':') == std::string_view::npos ||
        (authority.front() == '[' && authority.back() == ']'))
        peer->port = plain ? "80" : "443";
    if (plain && peer->host != "localhost" && peer->host != "127.0.0.1" && peer->host != "::1")
        return std::nullopt;
    HttpsUrl parsed{std::move(*peer), std::string(authority), std::string(target), plain};
    if (parsed.target.empty() || parsed.target.front() != '/') parsed.target.insert(0, "/");
    return parsed;
}

}  // namespace

std::optional<HttpsUrl> https_url(std::string_view url) {
    return url_of(url, false);
}

std::optional<HttpsUrl> web_url(std::string_view url) {
    std::optional<HttpsUrl> secure = url_of(url, false);
    return secure ? secure : url_of(url, true);
}
