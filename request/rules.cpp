/*
 * Decides by the settings whether a form may be sent, and to whom. The checks of content, rate and
 * captcha each pass when their setting is empty, and otherwise return false only after putting the
 * refusal into the answer. Addressing the mail has no answer to fill, so its caller must act on
 * the false. The rate check counts a form as it lets it through and hands back the time, with
 * which that count can later be taken back.
 */
#include "request/rules.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "answer/templates.h"
#include "captcha/captcha.h"
#include "checks/allow.h"
#include "checks/content.h"
#include "form/clock.h"
#include "form/page.h"
#include "form/text.h"
#include "mail/message.h"
#include "settings/check.h"
#include "state/rate_limit.h"
#include "state/store.h"

namespace {

// When a visitor may try again after the shared store could not be asked:
// a Redis restarting is back within seconds.
constexpr long REDIS_RETRY_SECONDS = 10;

}  // namespace

// Without aliases and without copies, mail.recipients is left as it came and mail.to alone says
// where the mail goes.
bool address_mail(Mail& mail, const Settings& settings) {
    if (!settings.aliases.empty()) {
        std::optional<std::vector<std::string>> addresses =
            alias_addresses(settings.aliases, mail.to);
        const auto allowed = [&settings](const std::string& address) {
            return recipient_allowed_by(settings.recipients, address);
        };
        // One address that is not allowed refuses the whole alias, before anything in the mail has
        // changed.
        if (!addresses || !std::all_of(addresses->begin(), addresses->end(), allowed)) return false;
        // Joined first, because the next line moves the addresses away.
        mail.to = text::joined(*addresses, ", ");
        mail.recipients = std::move(*addresses);
    } else if (!recipient_allowed_by(settings.recipients, mail.to)) {
        return false;
    }
    if (settings.cc.empty() && settings.bcc.empty()) return true;
    // Once the list holds anything it must hold the To address too, or the copies alone would be
    // listed. With To a, Cc b and Bcc c it becomes a, b, c.
    if (mail.recipients.empty()) mail.recipients.push_back(clean(mail.to));
    std::vector<std::string> cc = address_list(settings.cc);
    mail.cc = text::joined(cc, ", ");
    // These go into the recipients but not into mail.cc, so the mail's own fields do not name
    // them.
    std::vector<std::string> bcc = address_list(settings.bcc);
    mail.recipients.insert(mail.recipients.end(), cc.begin(), cc.end());
    mail.recipients.insert(mail.recipients.end(), bcc.begin(), bcc.end());
    return true;
}

// The subject and sender must be in the mail before this runs. A form that fails both checks is
// refused for its links, which are counted first.
bool content_allowed(const Request& request, const Settings& settings, Answer& answer) {
    const HiddenFields hidden = hidden_fields(settings);
    const std::string& query = request.form.query;
    // The limit itself still passes: with 2, two links go through and three are refused.
    if (!settings.max_links.empty() &&
        count_links(query, hidden, request.mail.subject, request.mail.from) >
            text::whole_number(settings.max_links, ULONG_MAX)) {
        refuse(answer, failure::too_many_links);
        return false;
    }
    if (holds_blocked(settings.blocked, query, hidden, request.mail.subject)) {
        refuse(answer, failure::blocked);
        return false;
    }
    return true;
}

// Writes counted_at only when a form was counted, so the caller has to start it at 0, which
// not_counted takes as nothing to undo.
bool within_rate_limit(const Gateway& gateway, const Settings& settings, Answer& answer,
                       std::time_t& counted_at) {
    if (settings.rate_limit.empty()) return true;
    const std::optional<RateLimit> limit = rate_limit_of(settings.rate_limit);
    // Read once, so that the time handed back is the very one the form was counted under.
    const std::time_t now = std::time(nullptr);
    const RateVerdict verdict = limit ? count_form(state_store(settings, gateway.redis), *limit,
                                                   gateway.environment.client.value_or(""), now)
                                      : RateVerdict{};
    switch (verdict.kind) {
        case RateVerdict::Kind::allowed:
            counted_at = now;
            return true;
        case RateVerdict::Kind::limited:
            refuse(answer, failure::rate_limited);
            answer.retry_after = verdict.retry_after;
            return false;
        default:
            // A store on Redis may soon be back, so the visitor is given a time to retry; a state
            // directory that cannot be used is reported as a settings error, with no such time.
            if (is_redis_state(settings.state)) {
                // Fail closed: a form whose count cannot be had is not sent.
                refuse(answer, failure::rate_limit_unavailable);
                answer.retry_after = REDIS_RETRY_SECONDS;
                return false;
            }
            page_error(answer.page, "Vestrano: state directory " + std::string(settings.state) +
                                        " cannot be used for the rate limit (missing, not "
                                        "writable, others may write it, or it holds a table of "
                                        "another user's)\n");
            refuse(answer, failure::settings_error);
            return false;
    }
}

// Names the store, limit and client just as within_rate_limit did, with the time of the count
// beside the present one.
void not_counted(const Gateway& gateway, const Settings& settings, std::time_t counted_at) {
    if (counted_at == 0) return;
    if (const std::optional<RateLimit> limit = rate_limit_of(settings.rate_limit))
        uncount_form(state_store(settings, gateway.redis), *limit,
                     gateway.environment.client.value_or(""), counted_at, std::time(nullptr));
}

bool captcha_solved(const Request& request, const Gateway& gateway, const Settings& settings,
                    Answer& answer) {
    if (settings.captcha.empty()) return true;
    // A deadline of zero length is the present moment, so the difference between two of them is
    // the time the check took: 5000 before and 5240 after records 240.
    const Deadline asked = deadline_after(0);
    const CaptchaVerdict verdict =
        check_captcha(settings, request.form.query, gateway.environment.client.value_or(""),
                      gateway.page.hangup, gateway.tls, std::time(nullptr), gateway.redis);
    // ALTCHA is checked here, with no vendor to wait for.
    if (settings.captcha != "altcha")
        answer.record.vendor_milliseconds = static_cast<long>(deadline_after(0) - asked);
    // Comes after the time is recorded, so that a solved captcha leaves its vendor's time in the
    // record too.
    if (verdict.kind == CaptchaVerdict::Kind::solved) return true;
    // Whatever is neither solved nor failed refuses the form as well, as unavailable.
    refuse(answer, verdict.kind == CaptchaVerdict::Kind::failed ? failure::captcha_failed
                                                                : failure::captcha_unavailable);
    answer.record.captcha_errors = verdict.errors;
    return false;
}
