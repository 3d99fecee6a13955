// What became of one delivery attempt, and when the next one is due: the
// Standard Webhooks recommendations.
#pragma once

#include <cstdint>
#include <string>

#include "https/client.h"
#include "webhook/targets.h"

enum class HookVerdict {
    delivered,  // a 2xx (Slack: its "ok")
    retry,      // 408, 429, 5xx, a time-out, no connection, a TLS failure: tried again
    failed,     // a redirect, another 4xx: kept in failed/ for the owner to fix
    gone,       // 410: the receiver asks for no more
};

struct HookJudgement {
    HookVerdict verdict = HookVerdict::retry;
    std::string word;  // the status, or our own word (timed-out, tls-failed, redirect, ...)
};

HookJudgement judge_delivery(HookFormat format, const HttpsResult& result);

// Seconds until the next attempt once `attempts` have failed, a little
// jitter added (random: any number), never sooner than the receiver's
// Retry-After (-1: none); -1 when the schedule is over.
long retry_delay(long attempts, long retry_after, std::uint32_t random);

// How long one attempt may take.
inline constexpr long HOOK_SECONDS = 15;
