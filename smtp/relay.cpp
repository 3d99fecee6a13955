/*
 * Turns the settings' relay text and TLS mode into checked values. relay_address cuts the text
 * into host and port, and the helpers test each piece by its form alone, with no name looked up.
 * One piece that fails makes the whole result nullopt.
 */
#include "smtp/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "form/text.h"

namespace {

// Port 0 is refused, and so is a sixth character, even for leading zeros as in "000025".
bool is_port(std::string_view s) {
    return s.size() <= 5 && text::whole_number(s, 65535) != 0;
}

// A host name's labels: letters, digits, '-', '_' and '.', no blank or '/'.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return s.find("..") == std::string_view::npos;
}

bool is_address(std::string_view s, int family) {
    if (s.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
    unsigned char address[sizeof(in6_addr)];
    // The copy supplies the terminating NUL that a view need not have.
    return ::inet_pton(family, std::string(s).c_str(), address) == 1;
}

}  // namespace

std::optional<TlsMode> tls_mode(std::string_view value) {
    if (value == "starttls") return TlsMode::starttls;
    if (value == "implicit") return TlsMode::implicit;
    if (value == "off") return TlsMode::off;
    return std::nullopt;
}

std::optional<RelayAddress> relay_address(std::string_view relay, TlsMode mode) {
    RelayAddress out;
    std::string_view host;
    std::string_view rest;  // ":port" or nothing
    if (!relay.empty() && relay.front() == '[') {
        const std::size_t close = relay.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:25" close is 4, so host is "::1" and rest ":25".
        host = relay.substr(1, close - 1);
        rest = relay.substr(close + 1);
        if (!is_address(host, AF_INET6)) return std::nullopt;
        out.numeric = true;
    } else {
        // IPv6 without brackets is refused: "2001:db8::1" splits into "2001" and ":db8::1", which
        // is no port.
        const std::size_t colon = relay.find(':');
        host = relay.substr(0, colon);
        if (colon != std::string_view::npos) rest = relay.substr(colon);
        out.numeric = is_address(host, AF_INET);
        if (!out.numeric && !is_host_name(host)) return std::nullopt;
    }
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    out.host = std::string(host);
    out.port = !rest.empty()               ? std::string(rest.substr(1))
               : mode == TlsMode::starttls ? "587"
               : mode == TlsMode::implicit ? "465"
                                           : "25";
    return out;
}
