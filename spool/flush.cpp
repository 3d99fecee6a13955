/*
 * Tries the messages held in the spool again, one at a time, and settles each by its report:
 * removed once accepted, its envelope rewritten after a temporary failure, or moved to the failed
 * ones. Both ways in go through deliver_spooled, which holds a message for the length of its
 * attempt. drain_spool gives up at the first message that has to stay, while flush_spool takes a
 * lock for the whole run, goes through every name, then sees to webhooks and the login grant and
 * folds the results into an exit status.
 */
#include "spool/flush.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "archive/archive.h"
#include "archive/shell.h"
#include "form/descriptor.h"
#include "form/page.h"
#include "log/log.h"
#include "mail/message.h"
#include "oauth/login.h"
#include "oauth/renewal.h"
#include "settings/file.h"
#include "smtp/transaction.h"
#include "smtp/wait.h"
#include "spool/spool.h"
#include "spool/webhooks.h"

namespace {

constexpr int EXIT_TEMPORARY = 75;  // EX_TEMPFAIL: try again later
constexpr long SECONDS_PER_DAY = 86400;

// Skipped attempts are counted nowhere, so a run that only skipped ends as quietly as one with an
// empty spool.
struct Counts {
    int sent = 0, kept = 0, failed = 0;
};

// The attempt at a held message; the log's line of it.
Attempt attempt(const Settings& settings, std::string_view settings_file, const std::string& name,
                const DeliveryReuse& reuse) {
    // deadline_after(0) is the present moment on the deadline clock; the difference of two such
    // values gives the milliseconds logged below.
    const Deadline started = deadline_after(0);
    std::string message;
    SpoolEnvelope envelope;
    LogRecord record;
    record.attempt = true;
    record.queue = name;
    record.settings_file = settings_file;
    if (!read_spooled(settings.spool, name, message, envelope)) {
        // Without its envelope a message cannot go anywhere: the owner reads it.
        record.outcome = "refused";
        record.error = "no-envelope";
        const bool failed = fail_spooled(settings.spool, name);
        write_log(settings.log, record);
        // Failed is reported only when the move succeeded; otherwise the message counts as
        // skipped, though its log line is written either way.
        return failed ? Attempt::failed : Attempt::skipped;
    }
    const std::time_t now = std::time(nullptr);
    record.recipients = text::joined(envelope.recipients, ",");
    record.message_id = message_id_in(message);
    record.size = message.size();
    const bool relay = !settings.relay.empty();
    record.relay = relay;
    record.server = relay ? std::string_view(settings.relay) : std::string_view(envelope.server);
    // Age runs from the first try, so later attempts never extend it. With spool_days 5 the limit
    // is 432000 seconds: a message exactly that old is still tried, one second more and it expires
    // without a connection.
    if (now - envelope.first > settings.spool_days * SECONDS_PER_DAY) {
        record.outcome = "expired";
        archive_delivery(settings, record.message_id, mail_delivery("failed", "expired"));
        const bool failed = fail_spooled(settings.spool, name);
        write_log(settings.log, record);
        return failed ? Attempt::failed : Attempt::skipped;
    }
    // The dialogue's lines (and a debug trace) are no page of anyone's.
    KeptPage lines;
    Page page = standard_page();
    page.keeping = &lines;
    // The transaction only points into envelope and message, so both must stay unchanged until the
    // delivery has returned.
    const Transaction transaction = stored_mail(envelope.sender, envelope.recipients, message);
    const Deadline asked = deadline_after(0);
    Report report =
        relay ? send_to_relay(settings, transaction, page, reuse.tls, reuse.tokens, reuse.relays)
              : send_to_server(envelope.server, envelope.requester, settings, transaction, page);
    // The time of the delivery alone; record.milliseconds also takes in reading the spool,
    // archiving and settling the message.
    record.relay_milliseconds = static_cast<long>(deadline_after(0) - asked);
    archive_delivery(settings, record.message_id,
                     mail_delivery(report.delivery == Delivery::accepted ? "sent"
                                   : report.temporary                    ? "queued"
                                                                         : "failed",
                                   report.reply));
    note_report(record, report);
    // Stays skipped when a message refused for good could not be moved. From the form's server, a
    // 451 is temporary and keeps the message, a 550 is not and fails it.
    Attempt result = Attempt::skipped;
    if (report.delivery == Delivery::accepted) {
        remove_spooled(settings.spool, name);
        result = Attempt::sent;
    } else if (report.temporary) {
        // envelope.first is left alone, since expiry is measured from it; last gets the time read
        // before the delivery began.
        ++envelope.attempts;
        envelope.last = now;
        static_cast<void>(rewrite_envelope(settings.spool, name, envelope));
        result = Attempt::kept;
    } else if (fail_spooled(settings.spool, name)) {
        result = Attempt::failed;
    }
    record.milliseconds = static_cast<long>(deadline_after(0) - started);
    write_log(settings.log, record);
    return result;
}

void count(Attempt attempt, Counts& counts) {
    if (attempt == Attempt::sent) ++counts.sent;
    if (attempt == Attempt::kept) ++counts.kept;
    if (attempt == Attempt::failed) ++counts.failed;
}

}  // namespace

// The hold is a local here, so it outlasts the whole attempt, log line included. Without a valid
// one the message is left untouched.
Attempt deliver_spooled(const Settings& settings, std::string_view settings_file,
                        const std::string& name, const DeliveryReuse& reuse) {
    const Descriptor held = hold_spooled(settings.spool, name);
    if (!held.valid()) return Attempt::skipped;
    return attempt(settings, settings_file, name, reuse);
}

// Only a kept message ends the loop: if the second of three is kept, the third is not tried, while
// sent, failed and skipped ones let it go on. The run's lock is not taken here, so the hold on
// each message is what separates this from a flush.
void drain_spool(const Settings& settings, std::string_view settings_file,
                 const DeliveryReuse& reuse) {
    for (const std::string& name : spooled_names(settings.spool)) {
        if (connection_abandoned(-1)) return;
        // The rest would only wait as long: the timer's --flush tries again.
        if (deliver_spooled(settings, settings_file, name, reuse) == Attempt::kept) return;
    }
}

namespace {

// Returns the status it was given, so that a caller can report and leave in one statement.
int say(const std::string& line, int status) {
    write_all(1, "vestrano --flush: " + line + "\n");
    return status;
}

// The grant made when due (oauth/renewal.h), logged as an outcome of its
// own; a refused one is said too, for it needs the owner: the exit status
// of what it found.
int keep_grant_alive(const Settings& settings, std::string_view settings_file) {
    const Renewal renewal = renew_when_due(settings, std::time(nullptr));
    // A grant not yet due leaves no log line and does not affect the exit status.
    if (renewal.kind == Renewal::Kind::not_due) return 0;
    LogRecord record;
    record.settings_file = settings_file;
    std::string why = renewal.why;
    std::replace(why.begin(), why.end(), ' ', '-');  // "status 400": one word
    record.error = why;
    record.outcome = renewal.kind == Renewal::Kind::renewed   ? "grant-renewed"
                     : renewal.kind == Renewal::Kind::refused ? "grant-refused"
                                                              : "grant-failed";
    write_log(settings.log, record);
    if (renewal.kind == Renewal::Kind::renewed) return 0;
    if (renewal.kind == Renewal::Kind::failed) return EXIT_TEMPORARY;
    return say("the token endpoint refused the refresh token (" + why +
                   "): get a new one for oauth_refresh_token",
               1);
}

}  // namespace

// A null path means the built-in settings, and an empty settings file name in the log.
int flush_spool(const char* path) {
    Settings settings = settings::built_in;
    SettingLines lines{};
    // The settings point into it until the end.
    // cppcheck-suppress variableScope
    std::string storage;
    if (path) {
        const std::string problem = load_settings(path, storage, settings, lines);
        if (!problem.empty()) return say("settings error: " + problem, 1);
    }
    // The timer that flushes also applies the archive's retention.
    const int purged = purge_archive(settings, path ? path : "") ? 0 : 1;
    // An archive without a spool is a valid setup: the run ends with the purge's result, before
    // any lock, webhook or grant.
    if (settings.spool.empty() && !settings.archive.empty()) return purged;
    if (settings.spool.empty()) return say("no spool is set", 1);
    const std::string lock_path = std::string(settings.spool) + "/.lock";
    // The lock belongs to the open file, so O_CLOEXEC matters: a program started meanwhile would
    // otherwise inherit the descriptor and could keep the lock after this run.
    const Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return say("cannot open " + lock_path, 1);
    // Two runs never send one message twice: the second leaves it to the first.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return say("another run is flushing", 0);
    Counts counts;
    for (const std::string& name : spooled_names(settings.spool)) {
        if (connection_abandoned(-1)) break;
        // Unlike drain_spool, a kept message does not stop this loop.
        count(deliver_spooled(settings, path ? path : "", name, {}), counts);
    }
    // The webhooks' deliveries that are due go too, each on its own.
    if (!connection_abandoned(-1)) static_cast<void>(deliver_webhooks(settings, path ? path : ""));
    const int renewal = keep_grant_alive(settings, path ? path : "");
    if (counts.sent + counts.kept + counts.failed == 0) return std::max(renewal, purged);
    // A failure outranks a kept message here, but the largest status wins at the end: one failed
    // and two kept give 1, and a grant renewal that failed for now raises that to 75.
    const int status = counts.failed > 0 ? 1 : counts.kept > 0 ? EXIT_TEMPORARY : 0;
    return say(std::to_string(counts.sent) + " sent, " + std::to_string(counts.kept) +
                   " kept for later, " + std::to_string(counts.failed) + " moved to failed/",
               std::max({status, renewal, purged}));
}
