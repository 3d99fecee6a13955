/*
 * Weighs two stored times, the last grant and the last try, to decide whether a token request is
 * spent on keeping the refresh token in use. The early returns make no request and note nothing.
 */
#include "oauth/renewal.h"

#include <algorithm>

#include "form/clock.h"
#include "oauth/kept.h"
#include "oauth/token.h"

namespace {

constexpr long WEEK = 7L * 86400;
// A refused or failed grant is asked again an hour later, not at every run.
constexpr long RETRY = 3600;

}  // namespace

Renewal renew_when_due(const Settings& settings, std::time_t now) {
    Renewal renewal;
    if (settings.oauth_token_url.empty() || settings.oauth_refresh_token.empty()) return renewal;
    if (settings.state.empty() && settings.spool.empty()) return renewal;
    const std::string key = token_key(settings);
    GrantTimes times = grant_times(settings, key);
    // Both waits must be over: a grant 8 days old with a try 20 minutes old still returns not_due.
    if (now - times.granted < WEEK || now - times.tried < RETRY) return renewal;
    HttpsCall call;
    call.ca = settings.ca;
    call.deadline = deadline_after(std::min(TOKEN_ENDPOINT_SECONDS, settings.timeout));
    const TokenResult got = fetch_token(settings, call, now);
    times.tried = now;
    renewal.why = got.why;
    if (got.kind == TokenResult::Kind::got) {
        times.granted = now;
        keep_token(settings, nullptr, key, got.token);
        renewal.kind = Renewal::Kind::renewed;
    } else {
        renewal.kind =
            got.kind == TokenResult::Kind::refused ? Renewal::Kind::refused : Renewal::Kind::failed;
    }
    // Noted after a failure too, with granted unchanged, so the hour's wait holds then as well.
    note_grant(settings, key, times);
    return renewal;
}
