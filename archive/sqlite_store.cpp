#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "archive/backends.h"
#include "form/descriptor.h"

namespace {

// Lets the early returns of open close the connection by themselves. The _v2 form puts the real
// closing off while a statement is still unfinalized, where plain sqlite3_close would refuse.
struct LiteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Lite = std::unique_ptr<sqlite3, LiteCloser>;

// Finalizes on each way out of a function, so a failed bind or step leaves no statement behind
// that holds a lock.
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Each schema's step from the one before: the first makes the tables. A
// later one is appended, never changed, for files already made hold it.
constexpr std::string_view MIGRATIONS[] = {
    "CREATE TABLE submissions("
    " number INTEGER PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " received INTEGER NOT NULL,"
    " settings_file TEXT NOT NULL,"
    " recipient BLOB NOT NULL,"
    " sender BLOB NOT NULL,"
    " subject BLOB NOT NULL,"
    " client TEXT NOT NULL);"
    "CREATE INDEX submissions_by_time ON submissions(received, number);"
    "CREATE TABLE fields("
    " submission INTEGER NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " value BLOB NOT NULL,"
    " PRIMARY KEY(submission, position));"
    "CREATE TABLE files("
    " submission INTEGER NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " field BLOB NOT NULL,"
    " filename BLOB NOT NULL,"
    " type TEXT NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " content BLOB NOT NULL,"
    " PRIMARY KEY(submission, position));"
    "CREATE TABLE deliveries("
    " submission INTEGER NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " channel TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reply TEXT NOT NULL,"
    " updated INTEGER NOT NULL,"
    " PRIMARY KEY(submission, channel));"
    "CREATE TABLE archive(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "INSERT INTO archive(key, value) VALUES('page-key', randomblob(32));"};
// Step n takes a file from schema n to n + 1: MIGRATIONS[0] serves a new file, whose user_version
// is 0. A step appended without raising ARCHIVE_SCHEMA, or the reverse, stops the build here;
// migrate counts on the match when it indexes the steps up to that number.
static_assert(std::size(MIGRATIONS) == ARCHIVE_SCHEMA);

// SQLite keeps only the message of the connection's latest call, so this must come right after the
// call that failed, before a rollback or another statement.
std::string failure(sqlite3* db, std::string_view what) {
    return std::string(what) + ": " + sqlite3_errmsg(db);
}

bool run(sqlite3* db, const char* sql, std::string& why) {
    // Takes several statements parted by semicolons and stops at the first that fails. Only for
    // fixed SQL without results: there is no binding, and rows are dropped. The SQL itself opens
    // the error message.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    why = failure(db, sql);
    return false;
}

Statement prepare(sqlite3* db, std::string_view sql, std::string& why) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a zero byte. A null Statement is
    // the failure, with why filled in; callers test for it before they bind.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        why = failure(db, "prepare");
        return nullptr;
    }
    return Statement(statement);
}

// The visitor's bytes go in as they came: a blob, never text SQLite
// might read as another encoding.
void bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes) {
    // A null pointer would be bound as NULL, which the NOT NULL columns refuse; the "" makes an
    // empty value a blob of length zero. SQLITE_TRANSIENT has SQLite copy the bytes, so the
    // caller's may go before the step.
    sqlite3_bind_blob64(statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
}

// For text that is compared or looked up as text, such as ids and channels. data() must not be
// null here, or SQLite binds NULL.
void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string column_bytes(sqlite3_stmt* statement, int index) {
    // The blob is asked for before its size, the order SQLite wants, as the first call may convert
    // the value. An empty blob comes back as a null pointer, hence the test below. The bytes are
    // copied, for SQLite's own are gone at the next step.
    const void* bytes = sqlite3_column_blob(statement, index);
    const int size = sqlite3_column_bytes(statement, index);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
}

// One statement run to its end; false with why.
bool step_done(sqlite3* db, sqlite3_stmt* statement, std::string& why) {
    // Meant for statements that return no rows. A broken constraint shows up here too: a second
    // form with an id already kept fails on UNIQUE.
    if (sqlite3_step(statement) == SQLITE_DONE) return true;
    why = failure(db, "write");
    return false;
}

int schema_of(sqlite3* db) {
    std::string why;
    const Statement statement = prepare(db, "PRAGMA user_version", why);
    // -1 can't be mistaken for a version: a file just made answers 0, and the steps count up from
    // there.
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int(statement.get(), 0);
}

// The schema brought up to date under the write lock, so that two first
// requests at once make it once.
bool migrate(sqlite3* db, std::string& why) {
    int schema = schema_of(db);
    if (schema < 0) {
        why = failure(db, "the schema's version");
        return false;
    }
    // Refused, not opened as it is: the statements here know nothing of what a later schema
    // changed.
    if (schema > ARCHIVE_SCHEMA) {
        why = "schema " + std::to_string(schema) + " is a later program's (this one writes " +
              std::to_string(ARCHIVE_SCHEMA) + ")";
        return false;
    }
    // The usual way out, taken without the write lock, so opening an up-to-date archive does not
    // wait for a writer.
    if (schema == ARCHIVE_SCHEMA) return true;
    // WAL lets readers go on while one form is written; it stays in the file.
    if (!run(db, "PRAGMA journal_mode=WAL", why) || !run(db, "BEGIN IMMEDIATE", why)) return false;
    // Read again now that the lock is held. Another process may have migrated the file since the
    // first look; then this gives ARCHIVE_SCHEMA, the loop does nothing and no table is made
    // twice.
    schema = schema_of(db);
    // A step that fails leaves schema below ARCHIVE_SCHEMA, which is how the test after the loop
    // learns of it.
    for (; schema >= 0 && schema < ARCHIVE_SCHEMA; ++schema) {
        const std::string step(MIGRATIONS[schema]);
        if (!run(db, step.c_str(), why)) break;
    }
    const std::string version = "PRAGMA user_version=" + std::to_string(ARCHIVE_SCHEMA);
    if (schema != ARCHIVE_SCHEMA || !run(db, version.c_str(), why) || !run(db, "COMMIT", why)) {
        static_cast<void>(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr));
        // why is still empty when the second look at the version failed, since schema_of keeps its
        // reason to itself.
        if (why.empty()) why = failure(db, "migration");
        return false;
    }
    return true;
}

void rollback(sqlite3* db) {
    // The result is dropped on purpose: after some errors SQLite has already rolled back by
    // itself, and this then merely reports that no transaction is open. It also replaces the
    // connection's error message.
    static_cast<void>(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr));
}

// Must run inside the caller's transaction: a failure returns at once and leaves the rows already
// written for the caller to roll back.
bool store_rows(sqlite3* db, const KeptForm& form, std::string& why) {
    const Statement submission = prepare(
        db,
        "INSERT INTO submissions(id, received, settings_file, recipient, sender, subject, client)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        why);
    if (!submission) return false;
    bind_text(submission.get(), 1, form.id);
    sqlite3_bind_int64(submission.get(), 2, form.received);
    bind_text(submission.get(), 3, form.settings_file);
    bind_bytes(submission.get(), 4, form.to);
    bind_bytes(submission.get(), 5, form.from);
    bind_bytes(submission.get(), 6, form.subject);
    bind_text(submission.get(), 7, form.client);
    if (!step_done(db, submission.get(), why)) return false;
    // number is the table's INTEGER PRIMARY KEY and so the rowid itself. Taken now, because the
    // inserts into the other tables change the last rowid.
    const sqlite3_int64 number = sqlite3_last_insert_rowid(db);
    const Statement field = prepare(
        db, "INSERT INTO fields(submission, position, name, value) VALUES(?1, ?2, ?3, ?4)", why);
    if (!field) return false;
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
        // A statement that has been stepped must be reset before it is bound again, or the binds
        // fail. On the first turn the reset does nothing.
        sqlite3_reset(field.get());
        sqlite3_bind_int64(field.get(), 1, number);
        // The position keeps the order of the form and lets a name come twice, as with several
        // ticked boxes: the key is the position, not the name.
        sqlite3_bind_int64(field.get(), 2, static_cast<sqlite3_int64>(i));
        bind_bytes(field.get(), 3, form.fields[i].first);
        bind_bytes(field.get(), 4, form.fields[i].second);
        if (!step_done(db, field.get(), why)) return false;
    }
    const Statement file = prepare(db,
                                   "INSERT INTO files(submission, position, field, filename, "
                                   "type, sha256, content) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                   why);
    if (!file) return false;
    for (std::size_t i = 0; i < form.files.size(); ++i) {
        const KeptFile& kept = form.files[i];
        sqlite3_reset(file.get());
        sqlite3_bind_int64(file.get(), 1, number);
        sqlite3_bind_int64(file.get(), 2, static_cast<sqlite3_int64>(i));
        bind_bytes(file.get(), 3, kept.field);
        bind_bytes(file.get(), 4, kept.filename);
        bind_text(file.get(), 5, kept.type);
        bind_text(file.get(), 6, kept.sha256);
        // Bound as it lies: it outlives the statement's step.
        const std::string_view bytes = kept.bytes.empty() ? kept.content : kept.bytes;
        // SQLITE_STATIC saves a second copy of an upload in memory. The bytes come from the form,
        // which the caller holds until this function is done; kept.bytes goes first, and content
        // serves when that is empty, as in a form read back by read_parts.
        sqlite3_bind_blob64(file.get(), 7, bytes.empty() ? "" : bytes.data(), bytes.size(),
                            SQLITE_STATIC);
        if (!step_done(db, file.get(), why)) return false;
    }
    const Statement delivery = prepare(db,
                                       "INSERT INTO deliveries(submission, channel, kind, host, "
                                       "state, reply, updated) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                       why);
    if (!delivery) return false;
    // The key is the submission and the channel, so two deliveries on one channel fail the insert
    // and, with it, the whole form.
    for (const KeptDelivery& kept : form.deliveries) {
        sqlite3_reset(delivery.get());
        sqlite3_bind_int64(delivery.get(), 1, number);
        bind_text(delivery.get(), 2, kept.channel);
        bind_text(delivery.get(), 3, kept.kind);
        bind_text(delivery.get(), 4, kept.host);
        bind_text(delivery.get(), 5, kept.state);
        bind_text(delivery.get(), 6, kept.reply);
        sqlite3_bind_int64(delivery.get(), 7, kept.updated);
        if (!step_done(db, delivery.get(), why)) return false;
    }
    return true;
}

// The rest of one form's rows: its fields, files and deliveries.
bool read_parts(sqlite3* db, KeptForm& form, bool contents, std::string& why) {
    const Statement fields =
        prepare(db, "SELECT name, value FROM fields WHERE submission = ?1 ORDER BY position", why);
    // Without contents the last column is left out of the query, so the uploads are not copied
    // into memory; length(content) still gives their size in bytes.
    const Statement files =
        prepare(db,
                contents ? "SELECT field, filename, type, length(content), sha256, content "
                           "FROM files WHERE submission = ?1 ORDER BY position"
                         : "SELECT field, filename, type, length(content), sha256 "
                           "FROM files WHERE submission = ?1 ORDER BY position",
                why);
    // This table has no position, so the rowid stands in for the order of insertion.
    // store_delivery updates rows in place and leaves that order alone.
    const Statement deliveries = prepare(db,
                                         "SELECT channel, kind, host, state, reply, updated FROM "
                                         "deliveries WHERE submission = ?1 ORDER BY rowid",
                                         why);
    if (!fields || !files || !deliveries) return false;
    // Needs form.number, which form_of has set. The rows found are appended, so the form must come
    // with empty lists.
    sqlite3_bind_int64(fields.get(), 1, form.number);
    while (sqlite3_step(fields.get()) == SQLITE_ROW)
        form.fields.emplace_back(column_bytes(fields.get(), 0), column_bytes(fields.get(), 1));
    sqlite3_bind_int64(files.get(), 1, form.number);
    while (sqlite3_step(files.get()) == SQLITE_ROW) {
        // size is what the archive holds, even when content is left empty because contents were
        // not asked for; don't take one from the other.
        KeptFile file{column_bytes(files.get(), 0),
                      column_bytes(files.get(), 1),
                      column_bytes(files.get(), 2),
                      static_cast<std::size_t>(sqlite3_column_int64(files.get(), 3)),
                      column_bytes(files.get(), 4),
                      contents ? column_bytes(files.get(), 5) : std::string(),
                      {}};
        form.files.push_back(std::move(file));
    }
    sqlite3_bind_int64(deliveries.get(), 1, form.number);
    while (sqlite3_step(deliveries.get()) == SQLITE_ROW)
        form.deliveries.push_back(
            {column_bytes(deliveries.get(), 0), column_bytes(deliveries.get(), 1),
             column_bytes(deliveries.get(), 2), column_bytes(deliveries.get(), 3),
             column_bytes(deliveries.get(), 4),
             static_cast<std::time_t>(sqlite3_column_int64(deliveries.get(), 5))});
    return true;
}

// Reads by place: the indexes 0 to 7 must follow the order of the columns in FORM_COLUMNS. Fields,
// files and deliveries stay empty until read_parts adds them. The values are copies and outlast
// the row.
KeptForm form_of(sqlite3_stmt* row) {
    KeptForm form;
    form.number = sqlite3_column_int64(row, 0);
    form.id = column_bytes(row, 1);
    form.received = static_cast<std::time_t>(sqlite3_column_int64(row, 2));
    form.settings_file = column_bytes(row, 3);
    form.to = column_bytes(row, 4);
    form.from = column_bytes(row, 5);
    form.subject = column_bytes(row, 6);
    form.client = column_bytes(row, 7);
    return form;
}

// Each of the forms' rows removed in one transaction; freed pages are
// zeroed (secure_delete), and the WAL is emptied into the file and cut to
// nothing, so that no copy of them is left. How many, or -1.
long remove_forms(sqlite3* db, const std::vector<long long>& numbers, std::string& why) {
    if (!run(db, "BEGIN IMMEDIATE", why)) return -1;
    for (const char* sql :
         {"DELETE FROM fields WHERE submission = ?1", "DELETE FROM files WHERE submission = ?1",
          "DELETE FROM deliveries WHERE submission = ?1",
          "DELETE FROM submissions WHERE number = ?1"}) {
        const Statement remove = prepare(db, sql, why);
        if (!remove) {
            rollback(db);
            return -1;
        }
        for (const long long number : numbers) {
            // A number whose form has gone since it was looked up deletes nothing and still ends
            // in SQLITE_DONE, so it is no failure.
            sqlite3_reset(remove.get());
            sqlite3_bind_int64(remove.get(), 1, number);
            if (!step_done(db, remove.get(), why)) {
                rollback(db);
                return -1;
            }
        }
    }
    if (!run(db, "COMMIT", why)) {
        rollback(db);
        return -1;
    }
    if (numbers.empty()) return 0;
    const Statement checkpoint = prepare(db, "PRAGMA wal_checkpoint(TRUNCATE)", why);
    if (!checkpoint || sqlite3_step(checkpoint.get()) != SQLITE_ROW ||
        sqlite3_column_int(checkpoint.get(), 0) != 0) {
        // The removal is already committed at this point. This -1 therefore differs from the ones
        // above, which leave the forms in place.
        why = "removed, but another process still reads the WAL: run it again";
        return -1;
    }
    return static_cast<long>(numbers.size());
}

// Another writer is waited for in steps of a millisecond, up to the
// budget: SQLite's own wait sleeps up to 100 ms at a time, far longer than
// the commit it waits for.
// The budgets a connection may have, in whole seconds: the handler is
// handed one of them, which outlives every connection.
constexpr long MOST_WAIT_SECONDS = 30;
// Each place holds its own index, so the address of WAIT_SECONDS[n] is a lasting pointer to n,
// which the busy handler can be given as its argument. Place 0 is there for the indexing; open
// asks for 1 at the least.
constexpr std::array<int, MOST_WAIT_SECONDS + 1> WAIT_SECONDS = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

int wait_a_moment(void* budget_seconds, int tries) {
    // tries counts the earlier calls for the same lock. With a budget of 30 the handler gives up
    // at try 30000; 0 makes the waiting statement fail with SQLITE_BUSY, 1 has SQLite try again.
    // As each sleep lasts a millisecond or more, the true wait can be somewhat longer.
    if (tries >= *static_cast<const int*>(budget_seconds) * 1000) return 0;
    ::usleep(1000);
    return 1;
}

// Runs the query to its end before the first deletion. A statement that has reached its end holds
// no read lock, so it does not stand in the way of the checkpoint in remove_forms, though its
// caller still owns it.
std::vector<long long> numbers_of(sqlite3_stmt* statement) {
    std::vector<long long> numbers;
    while (sqlite3_step(statement) == SQLITE_ROW)
        numbers.push_back(sqlite3_column_int64(statement, 0));
    return numbers;
}

}  // namespace

namespace sqlite_archive {

void close(sqlite3* db) {
    // The counterpart of open, which gives up its ownership of the connection. A null pointer is
    // allowed and does nothing.
    sqlite3_close_v2(db);
}

sqlite3* open(std::string_view path, long busy_ms, bool create, std::string& why) {
    const std::string file(path);
    // Made here, not by SQLite (0644): the WAL and its index take its
    // mode. Closed before SQLite opens it: closing any descriptor of a file
    // lets go of every POSIX lock the process holds on it, SQLite's too.
    {
        // O_NOFOLLOW refuses a symbolic link in the file's place. Without create a missing file is
        // an error, so looking at an archive never makes one.
        const Descriptor made(
            ::open(file.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!made.valid()) {
            why = file + ": " + std::strerror(errno) +
                  (errno == ENOENT && !create ? " (the first form kept makes it)" : "");
            return nullptr;
        }
    }
    sqlite3* opened = nullptr;
    // The file exists by now, so SQLITE_OPEN_CREATE is left out. NOMUTEX drops SQLite's own
    // locking of the connection: it must not be used by two threads at once.
    const int status = sqlite3_open_v2(
        file.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    // Owned before the status is looked at, as SQLite mostly hands back a connection even when
    // opening fails, and that one must be closed too. It is null when memory ran out, hence the
    // two sources of the message below.
    Lite db(opened);
    if (status != SQLITE_OK) {
        why = file + ": " + (opened ? sqlite3_errmsg(opened) : sqlite3_errstr(status));
        return nullptr;
    }
    // Rounded up to whole seconds and kept within the table: 1500 ms gives 2499 / 1000 = 2, 0
    // gives 1, and 45000 gives 30.
    const long seconds = std::clamp((busy_ms + 999) / 1000, 1L, MOST_WAIT_SECONDS);
    sqlite3_busy_handler(db.get(), wait_a_moment,
                         const_cast<int*>(&WAIT_SECONDS[static_cast<std::size_t>(seconds)]));
    // A form is on the disk before its visitor is told; what is removed is
    // overwritten, not only unlinked from the tree; an upload passes
    // through a small page cache, so that its form stays within three times
    // its size and a megabyte.
    if (!run(db.get(), "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; PRAGMA cache_size=-256",
             why) ||
        !migrate(db.get(), why)) {
        // why already holds the failed step; the path goes in front. The connection closes itself
        // on return.
        why = file + ": " + why;
        return nullptr;
    }
    // From here the caller owns the connection and must hand it to close.
    return db.release();
}

bool writable(sqlite3* db, std::string& why) {
    // Takes the write lock and gives it back without changing a row. It waits like a real write,
    // up to the connection's budget.
    if (!run(db, "BEGIN IMMEDIATE", why)) return false;
    rollback(db);
    return true;
}

bool store_form(sqlite3* db, const KeptForm& form, std::string& why) {
    if (!run(db, "BEGIN IMMEDIATE", why)) return false;
    // All rows or none: a form whose file or delivery could not be stored is not kept in part. why
    // is filled before the rollback.
    if (!store_rows(db, form, why) || !run(db, "COMMIT", why)) {
        rollback(db);
        return false;
    }
    return true;
}

bool store_delivery(sqlite3* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why) {
    // A single statement is its own transaction, so there is no BEGIN. When no row has that id and
    // channel, the update changes nothing and still returns true.
    const Statement update = prepare(db,
                                     "UPDATE deliveries SET state = ?1, reply = ?2, updated = ?3 "
                                     "WHERE channel = ?4 AND submission = "
                                     "(SELECT number FROM submissions WHERE id = ?5)",
                                     why);
    if (!update) return false;
    bind_text(update.get(), 1, delivery.state);
    bind_text(update.get(), 2, delivery.reply);
    sqlite3_bind_int64(update.get(), 3, delivery.updated);
    bind_text(update.get(), 4, delivery.channel);
    bind_text(update.get(), 5, bare_id(id));
    return step_done(db, update.get(), why);
}

bool each_kept_form(sqlite3* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why) {
    std::string sql(FORM_COLUMNS);
    // 0 stands for no bound. The start is included and the end is not, so two spans that meet
    // share no form.
    sql += " WHERE (?1 = 0 OR received >= ?1) AND (?2 = 0 OR received < ?2)";
    // SQLite's lower() folds ASCII alone: enough for addresses and the
    // words an owner looks for.
    if (!selection.search.empty())
        sql +=
            " AND (instr(lower(CAST(subject AS TEXT)), lower(?3)) OR"
            " instr(lower(CAST(sender AS TEXT)), lower(?3)) OR"
            " instr(lower(CAST(recipient AS TEXT)), lower(?3)) OR"
            " EXISTS(SELECT 1 FROM fields WHERE submission = number AND"
            " instr(lower(CAST(value AS TEXT)), lower(?3))))";
    const char* order = selection.newest_first ? "DESC" : "ASC";
    // Continues after the last form of a page by its pair, in the order sorted by below. number
    // settles forms of the same second: newest first, (100, 7) is followed by (100, 6) or (99, 9),
    // and (100, 7) itself does not come again.
    if (selection.before)
        sql += selection.newest_first ? " AND (received, number) < (?4, ?5)"
                                      : " AND (received, number) > (?4, ?5)";
    sql += std::string(" ORDER BY received ") + order + ", number " + order;
    // A limit of 0 means all. It is a number and not the visitor's text, so it may go into the
    // SQL; the search text is bound.
    if (selection.limit) sql += " LIMIT " + std::to_string(selection.limit);
    const Statement statement = prepare(db, sql, why);
    if (!statement) return false;
    sqlite3_bind_int64(statement.get(), 1, selection.since);
    sqlite3_bind_int64(statement.get(), 2, selection.until);
    // Bound under the same conditions that put the parameters into the SQL, since SQLite refuses
    // an index the statement lacks. The numbered form keeps ?4 and ?5 in place when ?3 is absent.
    if (!selection.search.empty()) bind_text(statement.get(), 3, selection.search);
    if (selection.before) {
        sqlite3_bind_int64(statement.get(), 4, selection.before->first);
        sqlite3_bind_int64(statement.get(), 5, selection.before->second);
    }
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        // One form is in memory at a time, and it is gone after take returns: take must copy what
        // it wants to keep. The query stays open meanwhile, so a slow take holds a read on the
        // file, which can keep a removal elsewhere from emptying the WAL.
        KeptForm form = form_of(statement.get());
        if (!read_parts(db, form, selection.contents, why)) return false;
        take(form);
    }
    // The loop also ends on an error, and only SQLITE_DONE means that the last form was reached.
    // The forms handed out before a failure can't be called back.
    if (status == SQLITE_DONE) return true;
    why = failure(db, "read");
    return false;
}

std::optional<KeptForm> kept_form(sqlite3* db, std::string_view id, bool contents,
                                  std::string& why) {
    const Statement statement = prepare(db, std::string(FORM_COLUMNS) + " WHERE id = ?1", why);
    if (!statement) return std::nullopt;
    bind_text(statement.get(), 1, bare_id(id));
    // id is UNIQUE, so one step is enough. When no form has it, why stays as the caller passed it,
    // which lets an unknown id be told from a failure that gave a reason.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    KeptForm form = form_of(statement.get());
    if (!read_parts(db, form, contents, why)) return std::nullopt;
    return form;
}

long erase_forms(sqlite3* db, std::string_view id_or_address, std::string& why) {
    const Statement by_id = prepare(db, "SELECT number FROM submissions WHERE id = ?1", why);
    if (!by_id) return -1;
    bind_text(by_id.get(), 1, bare_id(id_or_address));
    std::vector<long long> numbers = numbers_of(by_id.get());
    // An address is tried only when no id matched, so an id removes one form at most.
    if (numbers.empty()) {
        const Statement by_address = prepare(
            db,
            "SELECT number FROM submissions WHERE lower(CAST(sender AS TEXT)) = lower(?1)"
            " UNION SELECT submission FROM fields WHERE lower(CAST(value AS TEXT)) = lower(?1)",
            why);
        if (!by_address) return -1;
        bind_text(by_address.get(), 1, id_or_address);
        numbers = numbers_of(by_address.get());
    }
    return remove_forms(db, numbers, why);
}

long purge_forms(sqlite3* db, std::time_t before, std::string& why) {
    // Strictly older: a form received in the very second of the cutoff stays.
    const Statement old = prepare(db, "SELECT number FROM submissions WHERE received < ?1", why);
    if (!old) return -1;
    sqlite3_bind_int64(old.get(), 1, before);
    return remove_forms(db, numbers_of(old.get()), why);
}

long count_forms(sqlite3* db) {
    std::string why;
    const Statement count = prepare(db, "SELECT count(*) FROM submissions", why);
    // -1 tells a failed count from an empty archive, which gives 0; the reason is not passed on.
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return -1;
    return static_cast<long>(sqlite3_column_int64(count.get(), 0));
}

std::string archive_key(sqlite3* db) {
    std::string why;
    // The random bytes which the first migration wrote, so processes that open the same file get
    // the same key. They are raw bytes and may include zeros: go by the string's length. An empty
    // result means that the key could not be read.
    const Statement key = prepare(db, "SELECT value FROM archive WHERE key = 'page-key'", why);
    if (!key || sqlite3_step(key.get()) != SQLITE_ROW) return {};
    return column_bytes(key.get(), 0);
}

}  // namespace sqlite_archive
