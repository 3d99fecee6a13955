/*
 * Turns an accepted form into one stored HTTP request per webhook target, and sends the stored
 * requests later. queue_webhooks writes each body with a Kept text as its envelope;
 * deliver_webhooks lists the entries, holds each in turn and passes it to attempt, which rebuilds
 * the Kept, posts the body, and removes, fails or reschedules the entry. The count of attempts and
 * the next time live in the envelope, not in memory, so another process can carry on from there. A
 * returned time of 0 means that there is nothing to wait for.
 */
#include "spool/webhooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "form/text.h"
#include "https/client.h"
#include "https/url.h"
#include "log/log.h"
#include "spool/spool.h"
#include "webhook/retry.h"
#include "webhook/signature.h"

namespace {

// Far more deliveries than a site's forms in the longest wait.
constexpr std::size_t MOST_WAITING = 100000;

std::string hooks_folder(const Settings& settings) {
    return std::string(settings.spool) + "/webhooks";
}

// Serves both the delivery ids and the random argument of retry_delay. Without entropy the clock's
// second stands in, so queueing and retrying go on.
std::uint64_t random_bits() {
    std::uint64_t bits = 0;
    if (::getentropy(&bits, sizeof bits) != 0)
        bits = static_cast<std::uint64_t>(std::time(nullptr));
    return bits;
}

// "msg_" and 128 random bits: the webhook-id, the same on every retry.
std::string delivery_id() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id = "msg_";
    // Two halves of sixteen hex digits each, 36 characters with the prefix.
    for (int half = 0; half < 2; ++half) {
        const std::uint64_t bits = random_bits();
        for (int shift = 60; shift >= 0; shift -= 4) id.push_back(HEX[(bits >> shift) & 0xF]);
    }
    return id;
}

// What is kept beside a delivery's body: where it goes, and its attempts.
struct Kept {
    // The name format_name gives; format_of must be able to read it back, or kept_of rejects the
    // text.
    std::string format;
    std::string url;
    std::string id;
    std::string type;
    // The request's own headers, without the ones attempt_headers adds for a single attempt.
    std::vector<std::pair<std::string, std::string>> headers;
    // Attempts already made, 0 while the delivery is freshly queued.
    long attempts = 0;
    // The earliest Unix time of the next attempt; 0 makes it due at once.
    std::time_t next = 0;
    // Empty when no archive was kept as the form was queued; log_attempt then leaves the archive
    // alone.
    std::string submission;  // the form's id, for the archive
};

// Nothing is escaped, so no value may contain a line break. A header X-A with the value "b: c"
// becomes "header X-A: b: c", and kept_of splits it at the first ": ", which gives both parts
// back.
std::string kept_text(const Kept& kept) {
    std::string text = "format " + kept.format + "\nurl " + kept.url + "\nid " + kept.id +
                       "\ntype " + kept.type + "\n";
    for (const auto& [name, value] : kept.headers)
        text.append("header ").append(name).append(": ").append(value).append("\n");
    text += "attempts " + std::to_string(kept.attempts) + "\nnext " +
            std::to_string(static_cast<long long>(kept.next)) + "\n";
    if (!kept.submission.empty()) text += "submission " + kept.submission + "\n";
    return text;
}

std::optional<Kept> kept_of(std::string_view text) {
    Kept kept;
    each_envelope_line(text, [&kept](std::string_view key, std::string_view line_value) {
        const std::string value(line_value);
        if (key == "format") kept.format = value;
        if (key == "url") kept.url = value;
        if (key == "id") kept.id = value;
        if (key == "type") kept.type = value;
        if (key == "submission") kept.submission = value;
        if (key == "attempts") kept.attempts = text::leading_number(value, 10);
        if (key == "next") kept.next = text::leading_number(value, 10);
        if (key == "header") {
            const std::size_t colon = value.find(": ");
            if (colon != std::string::npos)
                kept.headers.emplace_back(value.substr(0, colon), value.substr(colon + 2));
        }
    });
    // The format, url and id are required; other fields keep their defaults when their line is
    // absent. attempt dereferences format_of on the strength of this test.
    if (!format_of(kept.format) || kept.url.empty() || kept.id.empty()) return std::nullopt;
    return kept;
}

// The headers of one attempt: the kept ones, and for the standard format
// the Standard Webhooks id, time and signature, made anew each time.
std::vector<std::pair<std::string, std::string>> attempt_headers(const Kept& kept,
                                                                 std::string_view body,
                                                                 const Settings& settings) {
    // A copy, so that the id, time and signature added below do not end up in the envelope when it
    // is rewritten.
    std::vector<std::pair<std::string, std::string>> headers = kept.headers;
    if (kept.format != "standard") return headers;
    const std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::optional<std::string> key = hook_key(settings.webhook_secret);
    // The id stays the same so that a receiver can recognise a repeat. The timestamp is part of
    // what is signed, so the header and hook_signature must get the same string.
    headers.emplace_back("webhook-id", kept.id);
    headers.emplace_back("webhook-timestamp", timestamp);
    headers.emplace_back("webhook-signature",
                         key ? hook_signature(*key, kept.id, timestamp, body) : "");
    return headers;
}

// Empty when web_url cannot read the address, as for the blank Kept that attempt logs for an
// unreadable entry.
std::string host_of(const Kept& kept) {
    const std::optional<HttpsUrl> url = web_url(kept.url);
    return url ? url->peer.host : std::string();
}

// The attempt in the log, and in the archive as its form's delivery.
void log_attempt(const Settings& settings, std::string_view settings_file, std::string_view outcome,
                 const Kept& kept, const std::string& name, const std::string& word) {
    if (!kept.submission.empty()) {
        // A retry counts as "queued" because the entry is still waiting in new/; any outcome other
        // than sent or retry becomes "failed".
        const std::string_view state = outcome == "webhook-sent"    ? "sent"
                                       : outcome == "webhook-retry" ? "queued"
                                                                    : "failed";
        archive_delivery(
            settings, kept.submission,
            {kept.id, kept.format, host_of(kept), std::string(state), word, std::time(nullptr)});
    }
    // Tested after the archive step, so the archive learns the outcome even when no log is set.
    if (settings.log.empty()) return;
    LogRecord record;
    record.outcome = outcome;
    record.settings_file = settings_file;
    record.hook_format = kept.format;
    record.hook_host = host_of(kept);
    record.hook_status = word;
    record.queue = name;
    write_log(settings.log, record);
}

// One attempt at the delivery, held; when it is next due (0: done).
std::time_t attempt(const Settings& settings, std::string_view settings_file,
                    const std::string& dir, const std::string& name, TlsReuse* tls,
                    HttpKeeper& http) {
    std::string body, text;
    // An entry that cannot be read, such as one moved to failed/ just before it was held, is left
    // as it is and sets no next time.
    if (!read_entry(dir, name, body, text)) return 0;
    std::optional<Kept> kept = kept_of(text);
    if (!kept) {
        // Not one this program wrote: kept for the owner, and said.
        static_cast<void>(fail_spooled(dir, name));
        log_attempt(settings, settings_file, "webhook-failed", Kept{}, name, "unreadable");
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    // Nothing is sent or counted yet, but the time is returned so that the caller knows when to
    // come back.
    if (kept->next > now) return kept->next;
    const auto headers = attempt_headers(*kept, body, settings);
    const HttpsCall call{settings.webhook_ca, deadline_after(HOOK_SECONDS), -1, tls};
    const HttpsResult result = web_post(kept->url, {kept->type, &headers, body}, call, &http);
    const HookJudgement judged = judge_delivery(*format_of(kept->format), result);
    // Counted before the outcome is handled, so the first retry passes 1 to retry_delay and a
    // rewritten envelope includes this attempt.
    ++kept->attempts;
    // A receiver that is gone ends the delivery as success does: the entry is removed, not moved
    // to failed/, though it is logged as failed.
    if (judged.verdict == HookVerdict::delivered || judged.verdict == HookVerdict::gone) {
        remove_spooled(dir, name);
        log_attempt(settings, settings_file,
                    judged.verdict == HookVerdict::delivered ? "webhook-sent" : "webhook-failed",
                    *kept, name, judged.word);
        return 0;
    }
    // A verdict other than retry gets -1 and so takes the same path as a negative answer from
    // retry_delay. A delay of 0 is still a retry.
    const long delay = judged.verdict == HookVerdict::retry
                           ? retry_delay(kept->attempts, result.answer.retry_after,
                                         static_cast<std::uint32_t>(random_bits()))
                           : -1;
    if (delay < 0) {
        // The envelope keeps its place when the body moves, so the final count is written first
        // and lies ready once the entry is in failed/.
        static_cast<void>(rewrite_entry_envelope(dir, name, kept_text(*kept)));
        static_cast<void>(fail_spooled(dir, name));
        log_attempt(settings, settings_file, "webhook-failed", *kept, name, judged.word);
        return 0;
    }
    // From the attempt's end: one that took its whole 15 s waits all the same.
    kept->next = std::time(nullptr) + delay;
    // Only the envelope is replaced; the body keeps its file, and with it the lock that
    // deliver_webhooks holds. If the write fails, the previous envelope remains, and its earlier
    // time makes the entry due again on the next call.
    static_cast<void>(rewrite_entry_envelope(dir, name, kept_text(*kept)));
    log_attempt(settings, settings_file, "webhook-retry", *kept, name, judged.word);
    return kept->next;
}

}  // namespace

bool queue_webhooks(const Settings& settings, const Submission& submission,
                    std::vector<KeptDelivery>& deliveries) {
    std::string why;
    const std::optional<std::vector<HookTarget>> targets = hook_targets(settings.webhooks, why);
    if (!targets || targets->empty()) return true;
    const std::string dir = hooks_folder(settings);
    // spool_entry makes the folders inside dir but not dir itself. mkdir adds one level, so the
    // settings' spool must exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    bool all = true;
    for (const HookTarget& target : *targets) {
        const HookRequest request = hook_request(target, submission);
        // The values follow the order of Kept's fields, so a field added there must be added here
        // in the same place. The two zeros are the attempts and the next time: not tried yet, due
        // at once.
        Kept kept{std::string(format_name(target.format)),
                  request.url,
                  delivery_id(),
                  request.content_type,
                  request.headers,
                  0,
                  0,
                  archiving(settings) ? submission.id : std::string()};
        // One failure does not hold up the other targets: if the second of three cannot be
        // written, two are queued and added to deliveries, and the result is false.
        if (!spool_entry(dir, SPOOL_NEW, MOST_WAITING, kept_text(kept), request.body)) {
            all = false;
            continue;
        }
        deliveries.push_back(
            {kept.id, kept.format, host_of(kept), "queued", "", std::time(nullptr)});
    }
    return all;
}

std::time_t deliver_webhooks(const Settings& settings, std::string_view settings_file,
                             TlsReuse* tls, HttpKeeper* http) {
    if (settings.webhooks.empty() || settings.spool.empty()) return 0;
    const std::string dir = hooks_folder(settings);
    HttpKeeper own;
    HttpKeeper& connections = http ? *http : own;
    std::time_t first = 0;
    // The list is taken once, so deliveries queued while the loop runs wait for the next call.
    for (const std::string& name : spooled_names(dir)) {
        // Lives to the end of the loop's body, so the lock covers the post and the removal, move
        // or rewrite that follows it.
        const Descriptor held = hold_spooled(dir, name);
        if (!held.valid()) continue;  // another attempt holds it
        const std::time_t due = attempt(settings, settings_file, dir, name, tls, connections);
        // Keeps the smallest time that is not 0: results of 0, 500 and 300 leave first at 0, then
        // 500, then 300. Zero is tested apart, since it would otherwise win as the smallest.
        if (due != 0 && (first == 0 || due < first)) first = due;
    }
    return first;
}
