#include "archive/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "form/text.h"
#include "log/log.h"
#include "settings/check.h"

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
                              std::string(), upload.data});
    }
    form.deliveries = archived.deliveries;
    return form;
}

bool same_file(const std::string& path, const ArchiveKeeper& keeper) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == keeper.device &&
           st.st_ino == keeper.inode;
}

// The keeper's connection when it is still to this file, else a new one
// (the keeper's, or the call's own without a keeper).
ArchiveConnection* archive_of(const Settings& settings, ArchiveKeeper* keeper, Database& own,
                              std::string& why) {
    const long wait = archive_wait_ms(settings);
    if (!keeper) {
        own = open_archive(settings.archive, wait, true, why);
        return own.get();
    }
    const std::string path(settings.archive);
    // A PostgreSQL connection is kept until it fails; a file while it is the one opened.
    const bool same =
        keeper->path == path && (is_postgres_archive(path) || same_file(path, *keeper));
    if (keeper->db && same) return keeper->db.get();
    keeper->db = open_archive(path, wait, true, why);
    keeper->path = path;
    struct stat st {};
    if (!keeper->db || is_postgres_archive(path)) return keeper->db.get();
    if (::stat(path.c_str(), &st) == 0) {
        keeper->device = st.st_dev;
        keeper->inode = st.st_ino;
    } else {
        keeper->db.reset();
    }
    return keeper->db.get();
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

bool archive_form(const Settings& settings, const ArchivedForm& form, ArchiveKeeper* keeper) {
    if (!archiving(settings)) return true;
    std::string why;
    Database own;
    const KeptForm kept =
        kept_of(form, text::equals_ignore_case(settings.archive_addresses, "yes"));
    // A worker's PostgreSQL connection may have been closed under it (a
    // restart): one new connection is tried. The form's id is unique, so a
    // commit that did reach the server is never kept twice.
    const bool kept_open = keeper && keeper->db && is_postgres_archive(settings.archive) &&
                           keeper->path == settings.archive;
    ArchiveConnection* db = archive_of(settings, keeper, own, why);
    bool stored = db && store_form(db, kept, why);
    if (!stored && kept_open) {
        keeper->db.reset();
        db = archive_of(settings, keeper, own, why);
        stored = db && store_form(db, kept, why);
    }
    // A connection that failed is not trusted with the next form.
    if (!stored && keeper) keeper->db.reset();
    return stored;
}

void archive_delivery(const Settings& settings, std::string_view id, const KeptDelivery& delivery) {
    if (!archiving(settings) || id.empty()) return;
    std::string why;
    const Database db = open_archive(settings.archive, archive_wait_ms(settings), false, why);
    if (db) static_cast<void>(store_delivery(db.get(), id, delivery, why));
}
