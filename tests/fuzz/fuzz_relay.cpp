// The relay's server words over arbitrary bytes: the EHLO reply's extensions
// and the settings' "host[:port]". An accepted relay has a host without
// brackets and a port from 1 to 65535.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp/extensions.h"
#include "smtp/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static_cast<void>(ehlo_extensions(text));
    for (const TlsMode mode : {TlsMode::starttls, TlsMode::implicit, TlsMode::off}) {
        const std::optional<RelayAddress> relay = relay_address(text, mode);
        if (!relay) continue;
        if (relay->host.empty() || relay->host.find_first_of("[]") != std::string::npos)
            std::abort();
        const unsigned long port = std::strtoul(relay->port.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) std::abort();
    }
    return 0;
}
