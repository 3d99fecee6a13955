// A relay connection a FastCGI worker keeps open and logged in between
// messages, for the next message to the same relay, port, login and
// certificates, as Postfix's connection cache keeps one: a burst of forms
// then costs the relay one connection and each form one round trip or two.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "form/clock.h"
#include "form/descriptor.h"
#include "smtp/extensions.h"
#include "smtp/tls.h"

// The longest a kept connection lives, and the most messages it carries.
inline constexpr long KEPT_RELAY_SECONDS_MOST = 300;
inline constexpr long KEPT_RELAY_MESSAGES_MOST = 100;

struct KeptRelay {
    Descriptor socket;
    TlsSession tls;      // its session, when it runs over TLS
    std::string key;     // the relay, port, TLS mode, login and certificates
    Extensions offered;  // its EHLO reply's, after TLS
    Deadline opened = 0;
    Deadline idle_until = 0;  // closed then unless a message comes first
    long messages = 0;
};

// What a worker keeps: at most one connection, closed with QUIT when the
// worker ends.
struct RelayKeeper {
    RelayKeeper() = default;
    RelayKeeper(const RelayKeeper&) = delete;
    RelayKeeper& operator=(const RelayKeeper&) = delete;
    ~RelayKeeper();
    std::unique_ptr<KeptRelay> kept;
};

// The key a kept connection is found by; the password only as a digest.
std::string kept_relay_key(std::string_view relay, std::string_view tls, std::string_view user,
                           std::string_view password, std::string_view token_url,
                           std::string_view ca);

// The kept connection for key when it may carry one more message: in
// time, under its limits, and with nothing from the relay since its last
// reply (a relay that closed it, or said 421, has). Any other is closed.
KeptRelay* usable_relay(RelayKeeper& keeper, std::string_view key);

// Keeps the connection that has just delivered a message, idle at most
// seconds (and never past its limits).
void keep_relay(RelayKeeper& keeper, std::unique_ptr<KeptRelay> relay, long seconds);

// QUIT, not waited for, and the connection closed.
void close_kept_relay(RelayKeeper& keeper);

// When the kept connection's idle time ends, for a wait; 0 when none is kept.
Deadline kept_relay_due(const RelayKeeper& keeper);

// Closes the kept connection once its idle time has ended.
void close_idle_relay(RelayKeeper& keeper);
