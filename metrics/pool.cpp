/*
 * Keeps the pool's counters in one shared mapping, made before the workers are forked so that they
 * add to the same memory. Processes claim and free slots there, and count_record turns a log
 * record into increments. There is no lock: the shared fields that change after set-up are
 * atomics.
 */
#include "metrics/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <new>

#include "log/log.h"

namespace {

// An unknown word gives the last index, so a list's last word takes in whatever the others do not
// name.
template <std::size_t N>
std::size_t word_index(const std::string_view (&words)[N], std::string_view word) {
    const auto* found = std::find(std::begin(words), std::end(words), word);
    return found == std::end(words) ? N - 1 : static_cast<std::size_t>(found - std::begin(words));
}

// The bucket is the first bound not below the time: 10 ms goes to the 10 bucket, 11 to the 25 one,
// and 12000 to none, adding to count and sum alone. A negative time is not counted.
void observe(Latency& latency, long milliseconds) {
    if (milliseconds < 0) return;
    const auto* bound =
        std::lower_bound(std::begin(LATENCY_BOUNDS), std::end(LATENCY_BOUNDS), milliseconds);
    if (bound != std::end(LATENCY_BOUNDS))
        ++latency.within[static_cast<std::size_t>(bound - std::begin(LATENCY_BOUNDS))];
    ++latency.count;
    latency.milliseconds += static_cast<unsigned long long>(milliseconds);
}

}  // namespace

bool slot_running(const ProcessSlot& slot) {
    const pid_t pid = slot.pid.load();
    return pid != 0 && !(::kill(pid, 0) != 0 && errno == ESRCH);
}

PoolMetrics* open_pool_metrics(int listener) {
    void* memory = ::mmap(nullptr, sizeof(PoolMetrics), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // Mapped zero; it lives as long as the pool.
    auto* const made = new (memory) PoolMetrics();
    made->listener = listener;
    return made;
}

ProcessSlot* take_process_slot(PoolMetrics& metrics, bool worker) {
    const pid_t self = ::getpid();
    for (ProcessSlot& slot : metrics.slots) {
        pid_t held = slot.pid.load();
        // The exchange succeeds only if the pid is still the one read above, so of two processes
        // after the same slot one gets it and the other goes on.
        if (slot_running(slot) || !slot.pid.compare_exchange_strong(held, self)) continue;
        slot.busy = 0;
        slot.connections = 0;
        slot.worker = worker ? 1 : 0;
        return &slot;
    }
    return nullptr;
}

void leave_process_slot(ProcessSlot* slot) {
    if (!slot) return;
    slot->busy = 0;
    slot->connections = 0;
    // Last, as a zero pid frees the slot: were it cleared earlier, the next holder's fields could
    // be overwritten here.
    slot->pid = 0;
}

void count_record(PoolMetrics& metrics, const LogRecord& record) {
    const std::string_view outcome = record.outcome;
    if (outcome.substr(0, 8) == "webhook-") {
        ++metrics.hooks[word_index(HOOK_OUTCOMES, outcome)];
    } else if (outcome.substr(0, 8) == "archive-" || outcome.substr(0, 6) == "grant-") {
        return;  // the owner's verbs and --flush's grants, never the pool's
    } else if (record.attempt) {
        // Forms and attempts share words such as "sent", so the record's attempt mark, not the
        // word, picks the array.
        ++metrics.attempts[word_index(ATTEMPT_OUTCOMES, outcome)];
    } else {
        ++metrics.forms[word_index(FORM_OUTCOMES, outcome)];
    }
    if (record.error == "rate-limit-unavailable" || record.captcha_errors == "state-not-usable")
        ++metrics.state_errors;
    if (record.archive == "failed") ++metrics.archive_errors;
    observe(metrics.relay, record.relay_milliseconds);
    observe(metrics.vendor, record.vendor_milliseconds);
}
