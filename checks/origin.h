// Which site's page posted the form: the host of its Origin, else of its
// Referer, checked against the build's list of referring sites.
#pragma once

#include <optional>
#include <string_view>

// The host of a URL: what stands between "://" and the next '/', '?', '#'
// or the end, without a "user@" part and without a ":port" (an IPv6 host
// keeps its brackets). None when the text is no URL with a host.
std::optional<std::string_view> url_host(std::string_view url);

// Whether the request comes from a host on the list: by its Origin when
// present and neither empty nor "null", else by its Referer. An empty list
// accepts every request; a set one refuses a request without either or whose
// origin is no URL.
bool origin_allowed_by(std::string_view list, std::optional<std::string_view> origin,
                       std::optional<std::string_view> referer);

// Whether the URL's host is on the list; an empty list holds every URL, a
// set one none that is no URL.
bool origin_listed(std::string_view list, std::string_view url);
