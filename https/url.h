// An https:// URL as the client asks for it: whom to connect to and verify,
// and the request's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "smtp/relay.h"

struct HttpsUrl {
    RelayAddress peer;   // the host (its name checked in the certificate) and port
    std::string host;    // the Host line: as the URL has it
    std::string target;  // the path and query, "/" at least
    bool plain = false;  // http:// to this host: no TLS
};

// "https://host[:port][/path][?query]"; none for anything else (another
// scheme, a user part, no host, a port that is no number).
std::optional<HttpsUrl> https_url(std::string_view url);

// The same, or "http://" naming localhost, 127.0.0.1 or [::1] itself (port
// 80 by default): a receiver on this host, spoken to without TLS.
std::optional<HttpsUrl> web_url(std::string_view url);
