/*
 * Turns the pool's shared counters into Prometheus's text format and answers a scrape with them.
 * answer_metrics lets an address through or refuses it; metrics_text then appends metric after
 * metric to one string, through small writers that put a metric's HELP and TYPE lines before its
 * samples. Counters come from PoolMetrics, while the process, listen queue, spool and state gauges
 * are worked out anew at each scrape. Nothing is locked: other processes may add to the counters
 * while they are read, so the figures are not of one instant.
 */
#include "metrics/exposition.h"

#include <cstddef>
#include <iterator>
#include <vector>

#include "form/page.h"
#include "form/text.h"
#include "metrics/listen_queue.h"
#include "metrics/pool.h"
#include "settings/check.h"
#include "spool/spool.h"
#include "state/redis.h"
#include "state/store.h"

namespace {

// Called once for each metric, before its samples: the format allows one HELP and one TYPE line a
// name, however many label sets follow. The help text goes out unescaped, so it must hold no line
// break or backslash.
void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            unsigned long long value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(std::to_string(value)).append("\n");
}

// N is deduced from both arrays, so a list of words and its counters cannot differ in length and
// still compile. An outcome that has not happened yet is written as 0, which gives its series a
// value from the first scrape on.
template <std::size_t N>
void by_outcome(std::string& out, std::string_view name, std::string_view help,
                const std::string_view (&words)[N], const Counter (&counts)[N]) {
    describe(out, name, "counter", help);
    for (std::size_t i = 0; i < N; ++i)
        sample(out, name, "outcome=\"" + std::string(words[i]) + "\"", counts[i].load());
}

// A bucket's bound as Prometheus's own clients write it: 0.01, 1, 2.5.
std::string bound(long milliseconds) {
    // Stripping zeros relies on a decimal point in this text: a bare "10" would lose a digit that
    // counts.
    std::string written = text::seconds_of(static_cast<unsigned long long>(milliseconds));
    while (written.back() == '0') written.pop_back();
    if (written.back() == '.') written.pop_back();
    return written;
}

void histogram(std::string& out, std::string_view name, std::string_view help,
               const Latency& latency) {
    describe(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // Each bucket counts those at or below its bound: the ones below summed.
    unsigned long long within = 0;
    for (std::size_t i = 0; i < std::size(LATENCY_BOUNDS); ++i) {
        // Say 3, 10 and 40 ms were observed: the buckets for 5, 10 and 50 hold 1 each, and the
        // lines read 1 at 0.005, 2 at 0.01, still 2 at 0.025, and 3 from 0.05 on.
        within += latency.within[i].load();
        out.append(bucket)
            .append("{le=\"")
            .append(bound(LATENCY_BOUNDS[i]))
            .append("\"} ")
            .append(std::to_string(within))
            .append("\n");
    }
    // Times above the last bound are in this count alone, in no bucket. It is read once so that
    // +Inf and _count agree, as the format demands.
    const unsigned long long count = latency.count.load();
    out.append(bucket).append("{le=\"+Inf\"} ").append(std::to_string(count)).append("\n");
    out.append(name)
        .append("_sum ")
        .append(text::seconds_of(latency.milliseconds.load()))
        .append("\n");
    sample(out, std::string(name) + "_count", "", count);
}

struct Processes {
    unsigned long long busy = 0, idle = 0, connections = 0;
};

// Counts live workers only: a free slot, one whose process is gone, and the sender's are passed
// over, so what a killed worker left in its fields is not shown.
Processes processes_now(const PoolMetrics& metrics) {
    Processes seen;
    for (const ProcessSlot& slot : metrics.slots) {
        if (!slot_running(slot) || slot.worker.load() == 0) continue;
        const bool busy = slot.busy.load() != 0;
        ++(busy ? seen.busy : seen.idle);
        // Counted before each wait: a busy worker holds at least the one
        // it answers, taken since.
        const long held = slot.connections.load();
        seen.connections += static_cast<unsigned long long>(busy && held == 0 ? 1 : held);
    }
    return seen;
}

// Takes a signed value, unlike sample: an age below zero, after a clock was set back, prints as
// such and does not wrap to a huge number.
void gauge(std::string& out, std::string_view name, std::string_view help, long long value) {
    describe(out, name, "gauge", help);
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

void spool_gauges(std::string& out, const Settings& settings, std::time_t now) {
    if (settings.spool.empty()) return;
    const std::string dir(settings.spool);
    const std::vector<std::string> waiting = spooled_names(dir, SPOOL_NEW);
    describe(out, "vestrano_spool_messages", "gauge", "Messages in the spool, by folder.");
    sample(out, "vestrano_spool_messages", "folder=\"new\"", waiting.size());
    sample(out, "vestrano_spool_messages", "folder=\"failed\"",
           spooled_names(dir, SPOOL_FAILED).size());
    // The first name stands for the oldest message, so this holds only while spooled_names gives
    // the oldest first.
    gauge(out, "vestrano_spool_oldest_seconds",
          "Age of the oldest message waiting in new/ (0: none).",
          waiting.empty() ? 0 : static_cast<long long>(now - spooled_at(waiting.front())));
}

void state_gauge(std::string& out, const Settings& settings, const StateStore& state) {
    if (settings.state.empty()) return;
    gauge(out, "vestrano_state_up",
          "Whether the state store (a directory, or a Redis) can be used now.",
          state_usable(state) ? 1 : 0);
}

}  // namespace

std::string metrics_text(const PoolMetrics& metrics, const Settings& settings,
                         const StateStore& state, std::time_t now) {
    std::string out;
    out.reserve(8192);
    describe(out, "vestrano_requests_total", "counter", "FastCGI requests answered.");
    sample(out, "vestrano_requests_total", "", metrics.requests.load());
    by_outcome(out, "vestrano_forms_total", "Forms, by the log's outcome.", FORM_OUTCOMES,
               metrics.forms);
    by_outcome(out, "vestrano_webhook_deliveries_total", "Webhook delivery attempts, by outcome.",
               HOOK_OUTCOMES, metrics.hooks);
    by_outcome(out, "vestrano_spool_attempts_total",
               "Attempts at spooled messages by the pool's sender, by outcome.", ATTEMPT_OUTCOMES,
               metrics.attempts);
    describe(out, "vestrano_state_errors_total", "counter",
             "Forms refused because the state store could not be asked.");
    sample(out, "vestrano_state_errors_total", "", metrics.state_errors.load());
    describe(out, "vestrano_archive_errors_total", "counter",
             "Accepted forms the archive could not keep.");
    sample(out, "vestrano_archive_errors_total", "", metrics.archive_errors.load());
    histogram(out, "vestrano_relay_seconds", "Time of each mail server conversation.",
              metrics.relay);
    histogram(out, "vestrano_vendor_seconds", "Time of each CAPTCHA vendor's verification.",
              metrics.vendor);
    const Processes now_seen = processes_now(metrics);
    gauge(out, "vestrano_workers_busy", "Workers answering a request.",
          static_cast<long long>(now_seen.busy));
    gauge(out, "vestrano_workers_idle", "Workers waiting for a request.",
          static_cast<long long>(now_seen.idle));
    gauge(out, "vestrano_connections_open", "Web server connections the workers hold.",
          static_cast<long long>(now_seen.connections));
    const ListenQueue queue = listen_queue(metrics.listener);
    // Below zero the kernel gave no answer; both gauges are then left out, since -1 would read as
    // a measurement.
    if (queue.waiting >= 0) {
        gauge(out, "vestrano_listen_queue", "Connections waiting to be accepted.", queue.waiting);
        gauge(out, "vestrano_listen_queue_length", "The most that may wait to be accepted.",
              queue.length);
    }
    spool_gauges(out, settings, now);
    state_gauge(out, settings, state);
    return out;
}

void answer_metrics(Page& page, const PoolMetrics& metrics, const Settings& settings,
                    const StateStore& state, std::string_view client) {
    std::string out;
    // Checked before any figure is gathered, so a refused client causes no listing of the spool
    // and no query of the state store.
    if (!address_in_networks(settings.metrics_from, client)) {
        append_page_text(out, "Status: 404 Not Found\nContent-Type: text/plain; charset=utf-8\n\n");
        page_write_converted(page, out + "Not Found\n");
        return;
    }
    append_page_text(out,
                     "Status: 200 OK\nContent-Type: text/plain; version=0.0.4; charset=utf-8\n"
                     "Cache-Control: no-store\n\n");
    // The body as it is: the format's lines end in LF alone.
    page_write_converted(page, out + metrics_text(metrics, settings, state, std::time(nullptr)));
}
