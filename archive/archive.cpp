#include "archive/archive.h"

#include <algorithm>
#include <ctime>

#include "form/text.h"
#include "log/log.h"

namespace {

// A commit takes milliseconds; a writer held longer than this is stuck.
constexpr long MOST_WAIT_MS = 5000;

KeptForm kept_of(const ArchivedForm& archived, bool keep_client) {
    const Submission& submission = archived.submission;
    KeptForm form;
    form.id = submission.id;
    form.received = submission.accepted;
    form.settings_file = archived.settings_file;
    form.to = submission.to;
    form.from = submission.from;
    form.subject = submission.subject;
    if (keep_client) form.client = archived.client;
    form.fields = submission.fields;
    for (std::size_t i = 0; i < archived.uploads.size(); ++i) {
        const Upload& upload = archived.uploads[i];
        form.files.push_back({upload.field, upload.filename, upload.content_type,
                              upload.data.size(),
                              i < submission.files.size() ? submission.files[i].sha256 : "",
                              std::string(upload.data)});
    }
    form.deliveries = archived.deliveries;
    return form;
}

}  // namespace

KeptDelivery mail_delivery(std::string_view state, std::string_view reply) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
    return {"mail", "mail", "", std::string(state), std::string(reply), std::time(nullptr)};
}

void log_archive_removal(const Settings& settings, std::string_view settings_file,
                         std::string_view outcome, long removed) {
    LogRecord record;
    record.outcome = outcome;
    record.settings_file = settings_file;
    record.removed = removed;
    write_log(settings.log, record);
}

long archive_wait_ms(const Settings& settings) {
    return std::min(settings.timeout * 1000, MOST_WAIT_MS);
}

bool archive_form(const Settings& settings, const ArchivedForm& form) {
    if (!archiving(settings)) return true;
    std::string why;
    const Database db = open_archive(settings.archive, archive_wait_ms(settings), true, why);
    return db &&
           store_form(db.get(),
                      kept_of(form, text::equals_ignore_case(settings.archive_addresses, "yes")),
                      why);
}

void archive_delivery(const Settings& settings, std::string_view id, const KeptDelivery& delivery) {
    if (!archiving(settings) || id.empty()) return;
    std::string why;
    const Database db = open_archive(settings.archive, archive_wait_ms(settings), false, why);
    if (db) static_cast<void>(store_delivery(db.get(), id, delivery, why));
}
