#include "webhook/retry.h"

#include <algorithm>
#include <iterator>

namespace {

// After the first attempt: 5 s, 5 min, 30 min, 2 h, 5 h, 10 h, 14 h, 20 h, 24 h.
constexpr long SCHEDULE[] = {5, 300, 1800, 7200, 18000, 36000, 50400, 72000, 86400};

}  // namespace

HookJudgement judge_delivery(HookFormat format, const HttpsResult& result) {
    using Outcome = HttpsResult::Outcome;
    if (result.outcome == Outcome::bad_url) return {HookVerdict::failed, "bad-url"};
    if (result.outcome != Outcome::answered)
        return {HookVerdict::retry, std::string(outcome_word(result.outcome))};
    const int status = result.answer.status;
    std::string word = std::to_string(status);
    if (status >= 200 && status < 300) {
        // Slack says "ok" for a message it posted.
        if (format == HookFormat::slack && result.answer.body != "ok")
            return {HookVerdict::failed, word};
        return {HookVerdict::delivered, word};
    }
    if (status >= 300 && status < 400) return {HookVerdict::failed, "redirect"};
    if (status == 410) return {HookVerdict::gone, word};
    if (status == 408 || status == 429 || status >= 500 || status < 200)
        return {HookVerdict::retry, word};
    return {HookVerdict::failed, word};
}

long retry_delay(long attempts, long retry_after, std::uint32_t random) {
    if (attempts < 1 || attempts > static_cast<long>(std::size(SCHEDULE))) return -1;
    const long planned = SCHEDULE[attempts - 1];
    // Up to a tenth more, so that deliveries that failed together spread out.
    const long jitter = static_cast<long>(random % static_cast<std::uint32_t>(planned / 10 + 1));
    return std::max(planned + jitter, std::min(retry_after, SCHEDULE[std::size(SCHEDULE) - 1]));
}
