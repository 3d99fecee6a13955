/*
 * Sends a message through the relay, with an OAuth access token when a token endpoint is set. The
 * token is looked for in steps: the kept one, then one another host has just got, then a new one
 * from the endpoint. Only a login refused with the kept token leads on to another attempt; any
 * other result of a sending is returned as it is.
 */
#include "oauth/login.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "form/clock.h"
#include "form/listing.h"
#include "smtp/submission.h"

namespace {

Report not_obtained(Page& page, const Settings& settings, const TokenResult& got) {
    if (settings.debug_on) page_write(page, "<pre>token: " + escape_html(got.why) + "</pre>\n");
    page_write(page, "Token not obtained!<br>\n");
    Report report;
    report.delivery = Delivery::refused;
    report.temporary = got.kind == TokenResult::Kind::temporary;
    return report;
}

}  // namespace

Report send_to_relay(const Settings& settings, const Transaction& transaction, Page& page,
                     TlsReuse* reuse, TokenKeeper* keeper, RelayKeeper* relays,
                     RedisKeeper* redis) {
    if (settings.oauth_token_url.empty())
        return send_through_relay(settings, transaction, page, reuse, {}, relays);
    const std::time_t now = std::time(nullptr);
    const std::string key = token_key(settings);
    if (const std::optional<AccessToken> kept = kept_token(settings, keeper, key, now, redis)) {
        // Its dialogue set aside: a login refused with an old token is no
        // line of the answer when a new one then goes through.
        KeptPage lines;
        // The page may already be setting its lines aside for a caller; that keeper is put back
        // before the pieces are written, so they land there.
        KeptPage* const outer = page.keeping;
        page.keeping = &lines;
        Report report = send_through_relay(settings, transaction, page, reuse, kept->value, relays);
        page.keeping = outer;
        if (!report.login_refused) {
            for (const std::string& piece : lines) page_write_converted(page, piece);
            return report;
        }
        // Dropped before the next step, whose own look at the kept tokens could otherwise find the
        // refused one again.
        drop_token(settings, keeper, key, redis);
    }
    // Hosts that share a Redis make one grant: another may be asking now.
    if (const std::optional<AccessToken> shared =
            token_from_another_host(settings, keeper, key, redis))
        return send_through_relay(settings, transaction, page, reuse, shared->value, relays);
    HttpsCall call;
    call.ca = settings.ca;
    call.deadline = deadline_after(std::min(TOKEN_ENDPOINT_SECONDS, settings.timeout));
    call.hangup = page.hangup;
    call.reuse = reuse;
    const TokenResult got = fetch_token(settings, call, now);
    // Kept before the claim is let go: the next host to claim looks for a kept token first and
    // finds this one.
    if (got.kind == TokenResult::Kind::got) keep_token(settings, keeper, key, got.token, redis);
    // Let go after a failure too, or other hosts would go on waiting for a token that does not
    // come.
    grant_made(settings, key, redis);
    if (got.kind != TokenResult::Kind::got) return not_obtained(page, settings, got);
    if (!settings.oauth_refresh_token.empty()) note_grant(settings, key, {now, now});
    return send_through_relay(settings, transaction, page, reuse, got.token.value, relays);
}
