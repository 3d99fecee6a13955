// The FastCGI pool's own counters, in memory its processes share: each
// worker and the pool's sender add to them, and any worker's /metrics
// reads them, summed, since the pool started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string_view>

struct LogRecord;

// The log's words for a form, in the order /metrics lists them; any other
// is counted as "other", the last.
inline constexpr std::string_view FORM_OUTCOMES[] = {"sent",
                                                     "queued",
                                                     "spooled",
                                                     "robot",
                                                     "refused",
                                                     "failed",
                                                     "not-allowed",
                                                     "rate-limited",
                                                     "rate-limit-unavailable",
                                                     "captcha-failed",
                                                     "captcha-unavailable",
                                                     "settings-error",
                                                     "too-large",
                                                     "unreadable",
                                                     "other"};
inline constexpr std::string_view HOOK_OUTCOMES[] = {"webhook-sent", "webhook-retry",
                                                     "webhook-failed"};
// A spooled message's attempt, by the pool's sender.
inline constexpr std::string_view ATTEMPT_OUTCOMES[] = {"sent", "failed", "refused", "expired",
                                                        "other"};
// Upper bounds in milliseconds, as Prometheus's default buckets are in seconds.
inline constexpr long LATENCY_BOUNDS[] = {5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
// Workers (at most 64), replacements of crashed ones, and the sender.
inline constexpr std::size_t PROCESS_SLOTS = 160;

using Counter = std::atomic<unsigned long long>;
static_assert(Counter::is_always_lock_free, "shared between processes without a lock");

struct Latency {
    Counter within[std::size(LATENCY_BOUNDS)];  // each bucket alone; summed when shown
    Counter count;
    Counter milliseconds;
};

// One process of the pool: its pid while it runs, whether it answers a
// request now, how many web server connections it holds.
struct ProcessSlot {
    std::atomic<pid_t> pid;
    std::atomic<int> busy;
    std::atomic<long> connections;
    std::atomic<int> worker;  // 0 for the sender
};

struct PoolMetrics {
    int listener = -1;  // the pool's listening socket, the same in each process
    Counter requests;
    Counter forms[std::size(FORM_OUTCOMES)];
    Counter hooks[std::size(HOOK_OUTCOMES)];
    Counter attempts[std::size(ATTEMPT_OUTCOMES)];
    Counter state_errors;
    Counter archive_errors;
    Latency relay;
    Latency vendor;
    ProcessSlot slots[PROCESS_SLOTS];
};

// The counters, zero, in memory the processes forked after it share; none
// when it cannot be mapped (the pool then serves without them).
PoolMetrics* open_pool_metrics(int listener);

// Whether the slot's process still runs (a killed worker leaves its slot).
bool slot_running(const ProcessSlot& slot);

// A process of the pool takes its slot as it starts (one a crashed process
// held is taken over) and gives it back as it ends; none when all are held.
ProcessSlot* take_process_slot(PoolMetrics& metrics, bool worker);
void leave_process_slot(ProcessSlot* slot);

// What a log line says, counted: every record a pool's process writes
// passes here, so the counters agree with the log.
void count_record(PoolMetrics& metrics, const LogRecord& record);
