/*
 * Pins down how a host is cut out of a URL and how a list of hosts is then matched against a
 * request's Origin and Referer. The first test calls url_host directly. The second goes through
 * allowed, which has read_environment pick both headers out of an environment block before
 * origin_allowed_by decides.
 */
#include "checks/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "request/environment.h"

TEST(UrlHost, BetweenSchemeAndPath) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    } const cases[] = {
        {"https://example.com", "example.com"},
        {"https://example.com/contact.html", "example.com"},
        {"http://Example.COM:8080/x", "Example.COM"},
        {"https://user:pw@example.com/", "example.com"},
        {"https://a@b@example.com:1/", "example.com"},
        {"http://example.com?q=1", "example.com"},
        {"http://example.com#top", "example.com"},
        {"http://[::1]:8080/form", "[::1]"},
        {"http://[2001:db8::1]", "[2001:db8::1]"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"HTTPS://example.com", "example.com"},
        {"example.com/contact", std::nullopt},  // no scheme
        {"//example.com/", std::nullopt},
        {"1http://example.com", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://user@/", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://[::1/", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> host = url_host(c.url);
        EXPECT_EQ(host ? std::optional<std::string>(std::string(*host)) : std::nullopt, c.host)
            << c.url;
    }
}

namespace {

// The entries come by value because envp needs writable characters, and they stay alive until the
// decision is made.
bool allowed(std::string_view list, std::vector<std::string> entries) {
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const RequestEnvironment environment = read_environment(envp.data());
    return origin_allowed_by(list, environment.origin, environment.referer);
}

}  // namespace

TEST(OriginAllowed, OriginFirstThenReferer) {
    const std::string_view list = "example.com;[::1]";
    EXPECT_TRUE(allowed("", {}));  // no list, no check
    EXPECT_TRUE(allowed(list, {"HTTP_ORIGIN=https://EXAMPLE.com"}));
    EXPECT_TRUE(allowed(list, {"HTTP_REFERER=http://example.com:8080/form.html"}));
    EXPECT_TRUE(allowed(list, {"HTTP_ORIGIN=http://[::1]:8080"}));
    EXPECT_FALSE(allowed(list, {"HTTP_ORIGIN=https://evil.test"}));
    // A listed host must match whole: this one merely begins with example.com.
    EXPECT_FALSE(allowed(list, {"HTTP_ORIGIN=https://example.com.evil.test"}));
    // The Referer's own host counts, not a URL inside its query.
    EXPECT_FALSE(allowed(list, {"HTTP_REFERER=https://evil.test/?https://example.com/"}));
    // Origin wins over Referer, unless it is empty or "null".
    EXPECT_FALSE(
        allowed(list, {"HTTP_ORIGIN=https://evil.test", "HTTP_REFERER=https://example.com/"}));
    EXPECT_TRUE(allowed(list, {"HTTP_ORIGIN=null", "HTTP_REFERER=https://example.com/"}));
    EXPECT_TRUE(allowed(list, {"HTTP_ORIGIN=", "HTTP_REFERER=https://example.com/"}));
    EXPECT_FALSE(allowed(list, {"HTTP_ORIGIN=null"}));
    // Once there is a list, a request that names no source is refused.
    EXPECT_FALSE(allowed(list, {}));
    EXPECT_FALSE(allowed(list, {"HTTP_REFERER=example.com"}));  // no URL
}
