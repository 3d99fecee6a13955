/*
 * Finds the captcha token in the form's query and turns it into one verdict, whichever captcha the
 * settings name. Missing and overlong tokens fail first, at no cost. An ALTCHA token is then
 * verified here and its signature marked as used in the state store; any other goes to the
 * vendor's service with the rules the settings give.
 */
#include "captcha/captcha.h"

#include <algorithm>
#include <cstdlib>

#include "captcha/altcha.h"
#include "form/fields.h"
#include "settings/check.h"
#include "state/store.h"
#include "state/used.h"

namespace {

constexpr long VENDOR_SECONDS = 10;
// An ALTCHA payload is under 1 KB in base64; the vendors' tokens are a few KB
// (reCAPTCHA's up to about 2,500 bytes, hCaptcha's up to about 5,000).
constexpr std::size_t ALTCHA_TOKEN_MOST = 4096;
constexpr std::size_t VENDOR_TOKEN_MOST = 16384;

std::string field_value(std::string_view query, std::string_view name) {
    std::string value;
    bool found = false;
    // The first field of that name wins, even when empty: found, not the value, stops later ones
    // from replacing it.
    each_field(
        query,
        [&](std::string_view field) { return !found && text::equals_ignore_case(field, name); },
        [&](std::string_view, std::string_view v) {
            value = std::string(v);
            found = true;
        });
    return value;
}

std::string_view token_field(std::string_view captcha) {
    if (captcha == "turnstile") return "cf-turnstile-response";
    if (captcha == "hcaptcha") return "h-captcha-response";
    if (captcha == "altcha") return "altcha";
    // Any other captcha name is read as reCAPTCHA's.
    return "g-recaptcha-response";
}

CaptchaVerdict verdict(CaptchaVerdict::Kind kind, std::string errors) {
    return CaptchaVerdict{kind, std::move(errors)};
}

CaptchaVerdict check_altcha_token(const Settings& settings, std::string_view token, std::time_t now,
                                  RedisKeeper* redis) {
    const AltchaCheck check = check_altcha(token, settings.captcha_secret, now);
    if (!check.verified) return verdict(CaptchaVerdict::Kind::failed, check.why);
    // Only a verified signature reaches the store, so bad payloads leave no entry there. The
    // expiry goes with it, since a challenge past it is refused anyway.
    switch (use_once(state_store(settings, redis), check.signature, check.expires, now)) {
        case FirstUse::first:
            return verdict(CaptchaVerdict::Kind::solved, {});
        case FirstUse::again:
            return verdict(CaptchaVerdict::Kind::failed, "already-used");
        default:
            // When the store cannot tell, the token is not taken as solved, as it may have been
            // used before.
            return verdict(CaptchaVerdict::Kind::unavailable, "state-not-usable");
    }
}

}  // namespace

std::string captcha_token(std::string_view query, std::string_view captcha) {
    std::string token = field_value(query, token_field(captcha));
    if (token.empty() && (captcha == "turnstile" || captcha == "hcaptcha"))
        token = field_value(query, "g-recaptcha-response");
    return token;
}

CaptchaVerdict check_captcha(const Settings& settings, std::string_view query,
                             std::string_view client, int hangup, TlsReuse* reuse, std::time_t now,
                             RedisKeeper* redis) {
    const std::string token = captcha_token(query, settings.captcha);
    if (token.empty()) return verdict(CaptchaVerdict::Kind::failed, "missing-input-response");
    // Longer than any real one: refused before it is decoded or sent on.
    const bool altcha = settings.captcha == "altcha";
    if (token.size() > (altcha ? ALTCHA_TOKEN_MOST : VENDOR_TOKEN_MOST))
        return verdict(CaptchaVerdict::Kind::failed, "too-long");
    if (altcha) return check_altcha_token(settings, token, now, redis);
    VendorRules rules;
    rules.referers = settings.referers;
    // Left unset, the lowest score stays at the default 0.5, so an answer scoring 0.3 still fails;
    // only a score that is no number is then let by.
    if (!settings.captcha_score.empty()) {
        rules.lowest_score = std::strtod(std::string(settings.captcha_score).c_str(), nullptr);
        rules.score_set = true;
    }
    rules.action = settings.captcha_action;
    HttpsCall call;
    call.ca = settings.captcha_ca;
    // A time-out of 5 gives 5 seconds, one of 60 gives 10.
    call.deadline = deadline_after(std::min(VENDOR_SECONDS, settings.timeout));
    call.hangup = hangup;
    call.reuse = reuse;
    const std::string_view url =
        settings.captcha_url.empty() ? vendor_url(settings.captcha) : settings.captcha_url;
    return ask_vendor(url, settings.captcha_secret, token, client, rules, call);
}
