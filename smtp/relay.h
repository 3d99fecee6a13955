// The mail provider's server that every message goes to when the settings
// name one: "host[:port]", host a name, an IPv4 address or "[IPv6]".
#pragma once

#include <optional>
#include <string>
#include <string_view>

// How TLS is used with the relay.
enum class TlsMode { starttls, implicit, off };

// "starttls", "implicit" or "off"; none for anything else.
std::optional<TlsMode> tls_mode(std::string_view value);

struct RelayAddress {
    std::string host;      // without brackets
    std::string port;      // digits
    bool numeric = false;  // an IPv4 or IPv6 address, checked as such in the certificate
};

// The relay's host and port, the port by default 587 (STARTTLS), 465
// (implicit TLS) or 25 (no TLS); none when the text is no "host[:port]".
std::optional<RelayAddress> relay_address(std::string_view relay, TlsMode mode);
