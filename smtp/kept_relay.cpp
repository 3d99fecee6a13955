/*
 * Holds at most one open relay connection for use by a later message. keep_relay stores it with a
 * time to end, usable_relay lends it out if it still fits and is alive, and close_idle_relay drops
 * it once that time has come. Whatever the reason, the keeper lets go of a connection through
 * close_kept_relay, which says QUIT first.
 */
#include "smtp/kept_relay.h"

#include <algorithm>

#include "smtp/channel.h"

namespace {

// The -1 stands where a request's web server connection would be: an idle relay belongs to no
// request.
Channel channel_of(const KeptRelay& relay) {
    return Channel{relay.socket.fd, relay.tls.session, -1};
}

}  // namespace

RelayKeeper::~RelayKeeper() {
    close_kept_relay(*this);
}

std::string kept_relay_key(std::string_view relay, std::string_view tls, std::string_view user,
                           std::string_view password, std::string_view token_url,
                           std::string_view ca) {
    const std::string digest = sha256_hex(password);
    std::string key;
    // The line end after each part keeps "ab", "c" apart from "a", "bc". The password enters only
    // as its digest.
    for (const std::string_view part : {relay, tls, user, std::string_view(digest), token_url, ca})
        key.append(part).push_back('\n');
    return key;
}

KeptRelay* usable_relay(RelayKeeper& keeper, std::string_view key) {
    KeptRelay* const relay = keeper.kept.get();
    if (!relay) return nullptr;
    // The quiet check comes last because it may read from the connection; the others only compare
    // values. The keeper still owns what is returned.
    const bool usable = relay->key == key && milliseconds_left(relay->idle_until) > 0 &&
                        relay->messages < KEPT_RELAY_MESSAGES_MOST &&
                        channel_quiet(channel_of(*relay));
    if (usable) return relay;
    close_kept_relay(keeper);
    return nullptr;
}

void keep_relay(RelayKeeper& keeper, std::unique_ptr<KeptRelay> relay, long seconds) {
    close_kept_relay(keeper);
    // The limit counts from the opening, in milliseconds: with 10 seconds left of it, asking for
    // 60 keeps the connection for 10.
    const Deadline ends = relay->opened + KEPT_RELAY_SECONDS_MOST * 1000;
    relay->idle_until = std::min(deadline_after(seconds), ends);
    keeper.kept = std::move(relay);
}

void close_kept_relay(RelayKeeper& keeper) {
    if (!keeper.kept) return;
    // No wait: a worker ending on SIGTERM still says goodbye, and six bytes
    // always find room in an idle connection's buffer.
    static_cast<void>(send_at_once(channel_of(*keeper.kept), "QUIT\r\n"));
    keeper.kept.reset();
}

Deadline kept_relay_due(const RelayKeeper& keeper) {
    return keeper.kept ? keeper.kept->idle_until : 0;
}

void close_idle_relay(RelayKeeper& keeper) {
    if (keeper.kept && milliseconds_left(keeper.kept->idle_until) == 0) close_kept_relay(keeper);
}
