/*
 * Keeps submitted forms in a PostgreSQL database through libpq: a form is one row of submissions,
 * with its fields, files and deliveries in tables keyed by that row's number. Calls start with
 * open, which connects, checks the schema and migrates it where needed, and hands back the
 * connection that the other functions take and close ends. Statements with values go through
 * Parameters and ask, fixed multi-statement text and transaction control through run; both leave
 * the server's message in why. Reading turns binary columns back with bytes_at and number_at, and
 * erasing and purging both end in remove_forms. Without VESTRANO_POSTGRES the same functions exist
 * but only report failure.
 */
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/backends.h"
#include "form/clock.h"
#include "settings/check.h"

#if VESTRANO_POSTGRES
#include <libpq-fe.h>

namespace {

// Lets unique_ptr free a PGresult on every path out of a function; a null result never reaches the
// closer.
struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// The types the parameters are sent as, all in binary: the visitor's bytes
// go in as they came, never as text the server might read another way.
constexpr Oid BYTEA = 17;
constexpr Oid INT8 = 20;
constexpr Oid TEXT = 25;

// One statement's parameters; the numbers are kept here, in network order.
struct Parameters {
    // The four vectors run in parallel: index 0 describes $1, index 1 describes $2, and so on, in
    // the order of the calls. Only pointers are kept, so the bytes passed to bytes() and text()
    // must outlive the ask that sends them.
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<std::unique_ptr<char[]>> numbers;

    void add(Oid type, std::string_view bytes) {
        types.push_back(type);
        // libpq takes a null pointer for SQL NULL, and an empty view may have one. Pointing at ""
        // sends an empty value instead, which the NOT NULL columns accept.
        values.push_back(bytes.empty() ? "" : bytes.data());
        lengths.push_back(static_cast<int>(bytes.size()));
        // Format 1 is binary, where the length counts and zero bytes may occur inside a value.
        formats.push_back(1);
    }
    void bytes(std::string_view value) { add(BYTEA, value); }
    void text(std::string_view value) { add(TEXT, value); }
    void number(long long value) {
        // The eight bytes live on the heap because values keeps a bare pointer to them: when the
        // numbers vector grows, or the unique_ptr moves into it, the buffer itself stays where it
        // is.
        auto written = std::make_unique<char[]>(8);
        auto bits = static_cast<std::uint64_t>(value);
        // Filled from the last byte backwards, most significant first: 258 becomes 00 00 00 00 00
        // 00 01 02. Going through the unsigned type keeps the shifts well defined for negative
        // numbers.
        for (int i = 7; i >= 0; --i, bits >>= 8) written[i] = static_cast<char>(bits & 0xFF);
        add(INT8, std::string_view(written.get(), 8));
        numbers.push_back(std::move(written));
    }
};

// Has to be called before another command on the connection or its PQfinish, since libpq keeps
// just the latest error. Its message ends in a newline, which is cut so that the text fits in one
// line.
std::string failure(PGconn* db, std::string_view what) {
    std::string said = PQerrorMessage(db);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return std::string(what) + ": " + said;
}

// A statement with its parameters, its rows in binary; none, with why,
// when it failed.
Result ask(PGconn* db, const char* sql, const Parameters& parameters, std::string& why) {
    // The last argument asks for binary rows, which number_at and the boolean tests rely on. This
    // call accepts a single command; text with several goes through run.
    Result result(PQexecParams(db, sql, static_cast<int>(parameters.values.size()),
                               parameters.types.data(), parameters.values.data(),
                               parameters.lengths.data(), parameters.formats.data(), 1));
    // libpq returns a null result when it could not even send or had no memory; that counts as a
    // fatal error here.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
    why = failure(db, "archive");
    return nullptr;
}

// Statements without parameters, one or several.
bool run(PGconn* db, const char* sql, std::string& why) {
    // The simple protocol takes several statements in one string and stops at the first that
    // fails; the result looked at is that of the last one executed.
    const Result result(PQexec(db, sql));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return true;
    why = failure(db, "archive");
    return false;
}

// The error of the rollback itself is dropped, so that the caller's why still tells what made it
// necessary.
void rollback(PGconn* db) {
    std::string ignored;
    static_cast<void>(run(db, "ROLLBACK", ignored));
}

// Takes the length from the result and not from a terminator, so a file's content with zero bytes
// in it comes back whole.
std::string bytes_at(const PGresult* rows, int row, int column) {
    return std::string(PQgetvalue(rows, row, column),
                       static_cast<std::size_t>(PQgetlength(rows, row, column)));
}

// A bigint's or an integer's binary value.
long long number_at(const PGresult* rows, int row, int column) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(rows, row, column));
    const int size = PQgetlength(rows, row, column);
    std::uint64_t value = 0;
    // Network order, most significant byte first: 00 00 01 02 gives 258. A NULL has length 0 and
    // so reads as 0.
    for (int i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    // Four bytes need their sign carried up: FF FF FF FF gathers to 4294967295 and must become -1.
    // Eight bytes already fill the whole value.
    if (size == 4) return static_cast<std::int32_t>(value);
    return static_cast<long long>(value);
}

// Each schema's step from the one before, as the SQLite file has it; the
// visitor's bytes are bytea, and a delivery keeps the order it was made in.
constexpr const char* MIGRATIONS[] = {
    "CREATE TABLE submissions("
    " number BIGSERIAL PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " received BIGINT NOT NULL,"
    " settings_file TEXT NOT NULL,"
    " recipient BYTEA NOT NULL,"
    " sender BYTEA NOT NULL,"
    " subject BYTEA NOT NULL,"
    " client TEXT NOT NULL);"
    "CREATE INDEX submissions_by_time ON submissions(received, number);"
    "CREATE TABLE fields("
    " submission BIGINT NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name BYTEA NOT NULL,"
    " value BYTEA NOT NULL,"
    " PRIMARY KEY(submission, position));"
    "CREATE TABLE files("
    " submission BIGINT NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " field BYTEA NOT NULL,"
    " filename BYTEA NOT NULL,"
    " type BYTEA NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " content BYTEA NOT NULL,"
    " PRIMARY KEY(submission, position));"
    "CREATE TABLE deliveries("
    " submission BIGINT NOT NULL REFERENCES submissions(number) ON DELETE CASCADE,"
    " channel TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reply BYTEA NOT NULL,"
    " updated BIGINT NOT NULL,"
    " made BIGSERIAL,"
    " PRIMARY KEY(submission, channel));"
    "CREATE TABLE archive(key TEXT PRIMARY KEY, value BYTEA NOT NULL);"};
// MIGRATIONS[n] takes a database from schema n to n + 1, so there must be exactly as many steps as
// the newest schema's number. A new step is appended and ARCHIVE_SCHEMA raised with it; databases
// already past an older step never run it again.
static_assert(std::size(MIGRATIONS) == ARCHIVE_SCHEMA);

// The lock every host takes to migrate: one of them makes the tables.
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7365237261)";

// The schema's version; 0 when the database has no archive yet, -1 when
// it cannot be read.
int schema_of(PGconn* db, std::string& why) {
    // to_regclass gives NULL for a missing table where a plain SELECT would fail, and inside
    // migrate's transaction a failed statement would spoil everything after it.
    const Result there = ask(db, "SELECT to_regclass('archive_schema') IS NOT NULL", {}, why);
    if (!there || PQntuples(there.get()) != 1) return -1;
    // A binary boolean is one byte, 0 or 1, not the letters t and f.
    if (PQgetvalue(there.get(), 0, 0)[0] == 0) return 0;
    const Result found = ask(db, "SELECT coalesce(max(version), 0) FROM archive_schema", {}, why);
    if (!found || PQntuples(found.get()) != 1) return -1;
    return static_cast<int>(number_at(found.get(), 0, 0));
}

// Brings the database to ARCHIVE_SCHEMA in one transaction. PostgreSQL rolls back table creation
// like any other change, so a failure at any step leaves the database as it was.
bool migrate(PGconn* db, std::string& why) {
    if (!run(db, "BEGIN", why) || !run(db, MIGRATION_LOCK, why) ||
        !run(db, "CREATE TABLE IF NOT EXISTS archive_schema(version INTEGER NOT NULL)", why)) {
        rollback(db);
        return false;
    }
    // Read again although open has just done so: while this host waited for the lock, another may
    // have finished the migration, and then the loop has nothing left to do. The lock goes with
    // the transaction, at COMMIT or ROLLBACK.
    int schema = schema_of(db, why);
    // A failed step leaves the loop before ++schema, so schema stays below ARCHIVE_SCHEMA and the
    // test further down rolls back.
    for (; schema >= 0 && schema < ARCHIVE_SCHEMA; ++schema)
        if (!run(db, MIGRATIONS[schema], why)) break;
    unsigned char key[32];
    Parameters page_key;
    // Only points at key, which is still unfilled here. The && below makes getrandom fill it
    // before ask sends it.
    page_key.bytes(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
    // A short read counts as failure, so a partly random key is never stored. DO NOTHING keeps a
    // key that is already there, and archive_key goes on returning the same one after later
    // migrations.
    const bool keyed = ::getrandom(key, sizeof key, 0) == static_cast<ssize_t>(sizeof key) &&
                       ask(db,
                           "INSERT INTO archive(key, value) VALUES('page-key', $1) "
                           "ON CONFLICT (key) DO NOTHING",
                           page_key, why);
    // Deleting first leaves a single row in archive_schema, whatever it held before.
    const std::string version =
        "DELETE FROM archive_schema; INSERT INTO archive_schema "
        "VALUES(" +
        std::to_string(ARCHIVE_SCHEMA) + ")";
    if (schema != ARCHIVE_SCHEMA || !keyed || !run(db, version.c_str(), why) ||
        !run(db, "COMMIT", why)) {
        rollback(db);
        if (why.empty()) why = "the archive's schema could not be made";
        return false;
    }
    return true;
}

void stay_quiet(void*, const char*) {}  // NOTICEs are no page's and no log's

// The connection made step by step, so that its notices are quiet from the
// first (a server shutting down says so while one connects), within the
// time given.
PGconn* connect(const char* const* keywords, const char* const* values, long most_ms) {
    // The final 1 lets the dbname value be a whole connection URL, which is how open passes it.
    // The caller owns the connection returned, connected or not, and must look at its status.
    PGconn* db = PQconnectStartParams(keywords, values, 1);
    if (!db) return nullptr;
    PQsetNoticeProcessor(db, stay_quiet, nullptr);
    // At least a second even when less is asked: 200 gives 1000 ms for connecting, while the
    // statement and lock timeouts set in open stay at 200.
    const Deadline until = deadline_after(0) + std::max(most_ms, 1000L);
    // libpq's rule for this loop is to begin as if the last poll had asked to write.
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (PQstatus(db) != CONNECTION_BAD && step != PGRES_POLLING_OK &&
           step != PGRES_POLLING_FAILED) {
        // The socket is asked for anew on each round, because libpq may close it and open another
        // while it tries the next address or method.
        pollfd ready{PQsocket(db),
                     static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const long left = static_cast<long>(until - deadline_after(0));
        // Running out of time or a failing poll leaves the connection half made. Its status is
        // then not CONNECTION_OK, which is what open tests.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        step = PQconnectPoll(db);
    }
    return db;
}

// Opens no transaction of its own: store_form wraps it, and a false return part way relies on that
// rollback to take back the rows already inserted.
bool store_rows(PGconn* db, const KeptForm& form, std::string& why) {
    Parameters submission;
    submission.text(form.id);
    submission.number(form.received);
    submission.text(form.settings_file);
    submission.bytes(form.to);
    submission.bytes(form.from);
    submission.bytes(form.subject);
    submission.text(form.client);
    const Result made = ask(
        db,
        "INSERT INTO submissions(id, received, settings_file, recipient, sender, subject, client)"
        " VALUES($1, $2, $3, $4, $5, $6, $7) RETURNING number",
        submission, why);
    if (!made) return false;
    // The number the database gave the new row, from RETURNING; the fields, files and deliveries
    // below refer to it, so the form's own row has to come first.
    const long long number = number_at(made.get(), 0, 0);
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
        Parameters field;
        field.number(number);
        // The index in the vector becomes the position, by which read_parts sorts to give the
        // fields back in the order they came.
        field.number(static_cast<long long>(i));
        field.bytes(form.fields[i].first);
        field.bytes(form.fields[i].second);
        if (!ask(db,
                 "INSERT INTO fields(submission, position, name, value) "
                 "VALUES($1, $2::integer, $3, $4)",
                 field, why))
            return false;
    }
    for (std::size_t i = 0; i < form.files.size(); ++i) {
        // The view in bytes is sent when it holds something, otherwise the string in content.
        // Either must stay in place until ask returns, as only its address is passed.
        const KeptFile& kept = form.files[i];
        Parameters file;
        file.number(number);
        file.number(static_cast<long long>(i));
        file.bytes(kept.field);
        file.bytes(kept.filename);
        file.bytes(kept.type);
        file.text(kept.sha256);
        // The upload's own bytes, never copied on the way.
        file.bytes(kept.bytes.empty() ? std::string_view(kept.content) : kept.bytes);
        if (!ask(db,
                 "INSERT INTO files(submission, position, field, filename, type, sha256, content) "
                 "VALUES($1, $2::integer, $3, $4, $5, $6, $7)",
                 file, why))
            return false;
    }
    // No position is stored here. The made column counts up with each insert, and read_parts
    // orders by it. The key (submission, channel) refuses a second delivery on the same channel,
    // which fails the whole form.
    for (const KeptDelivery& kept : form.deliveries) {
        Parameters delivery;
        delivery.number(number);
        delivery.text(kept.channel);
        delivery.text(kept.kind);
        delivery.text(kept.host);
        delivery.text(kept.state);
        delivery.bytes(kept.reply);
        delivery.number(kept.updated);
        if (!ask(db,
                 "INSERT INTO deliveries(submission, channel, kind, host, state, reply, updated) "
                 "VALUES($1, $2, $3, $4, $5, $6, $7)",
                 delivery, why))
            return false;
    }
    return true;
}

// Appends the parts to a form whose number is already set. All three queries run before anything
// is appended, so a failure leaves the form without half of its parts.
bool read_parts(PGconn* db, KeptForm& form, bool contents, std::string& why) {
    Parameters which;
    which.number(form.number);
    const Result fields = ask(
        db, "SELECT name, value FROM fields WHERE submission = $1 ORDER BY position", which, why);
    // Without contents the column is left out of the query, so the files' bytes never cross the
    // connection; their size still comes from length(), computed by the server.
    const Result files =
        fields ? ask(db,
                     contents ? "SELECT field, filename, type, length(content)::bigint, sha256, "
                                "content FROM files WHERE submission = $1 ORDER BY position"
                              : "SELECT field, filename, type, length(content)::bigint, sha256 "
                                "FROM files WHERE submission = $1 ORDER BY position",
                     which, why)
               : nullptr;
    const Result deliveries =
        files ? ask(db,
                    "SELECT channel, kind, host, state, reply, updated FROM deliveries "
                    "WHERE submission = $1 ORDER BY made",
                    which, why)
              : nullptr;
    // Each query runs only if the one before succeeded, so this last result being present proves
    // all three.
    if (!deliveries) return false;
    for (int row = 0; row < PQntuples(fields.get()); ++row)
        form.fields.emplace_back(bytes_at(fields.get(), row, 0), bytes_at(fields.get(), row, 1));
    for (int row = 0; row < PQntuples(files.get()); ++row)
        form.files.push_back({bytes_at(files.get(), row, 0),
                              bytes_at(files.get(), row, 1),
                              bytes_at(files.get(), row, 2),
                              static_cast<std::size_t>(number_at(files.get(), row, 3)),
                              bytes_at(files.get(), row, 4),
                              contents ? bytes_at(files.get(), row, 5) : std::string(),
                              {}});
    for (int row = 0; row < PQntuples(deliveries.get()); ++row)
        form.deliveries.push_back(
            {bytes_at(deliveries.get(), row, 0), bytes_at(deliveries.get(), row, 1),
             bytes_at(deliveries.get(), row, 2), bytes_at(deliveries.get(), row, 3),
             bytes_at(deliveries.get(), row, 4),
             static_cast<std::time_t>(number_at(deliveries.get(), row, 5))});
    return true;
}

// The column numbers follow the order of FORM_COLUMNS, which both callers select with; a change to
// one needs the same change here.
KeptForm form_of(const PGresult* rows, int row) {
    KeptForm form;
    form.number = number_at(rows, row, 0);
    form.id = bytes_at(rows, row, 1);
    form.received = static_cast<std::time_t>(number_at(rows, row, 2));
    form.settings_file = bytes_at(rows, row, 3);
    form.to = bytes_at(rows, row, 4);
    form.from = bytes_at(rows, row, 5);
    form.subject = bytes_at(rows, row, 6);
    form.client = bytes_at(rows, row, 7);
    return form;
}

// Bytes compared as the SQLite archive compares them: ASCII letters alike,
// every other byte as it is ('escape' writes each byte above 0x7F as \ooo).
std::string folded(std::string_view column) {
    // The argument is pasted in as SQL, so it has to be a column name or a placeholder, with the
    // visitor's text sent as a parameter. After encode only ASCII is left, so lower touches
    // nothing else: "AbÄ" in UTF-8 becomes ab\303\204.
    return "lower(encode(" + std::string(column) + ", 'escape'))";
}

std::vector<long long> numbers_of(const PGresult* rows) {
    std::vector<long long> numbers;
    numbers.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int row = 0; row < PQntuples(rows); ++row) numbers.push_back(number_at(rows, row, 0));
    return numbers;
}

// The forms' rows removed in one transaction (their fields, files and
// deliveries go with them), then the tables vacuumed so that the space is
// reused; how many, or -1.
long remove_forms(PGconn* db, const std::vector<long long>& numbers, std::string& why) {
    if (numbers.empty()) return 0;
    // The numbers travel as one text parameter in PostgreSQL's array notation: 3, 7 and 12 become
    // {3,7,12}. One statement thus removes them together, or none of them.
    std::string list = "{";
    for (const long long number : numbers)
        list += (list.size() > 1 ? "," : "") + std::to_string(number);
    list += "}";
    Parameters which;
    which.text(list);
    if (!ask(db, "DELETE FROM submissions WHERE number = ANY($1::text::bigint[])", which, why))
        return -1;
    std::string ignored;  // the owner's role may not be the tables' owner
    // VACUUM cannot run inside a transaction block, so it follows once the DELETE has committed on
    // its own. Its failure does not change the answer, since the forms are already gone.
    static_cast<void>(run(db, "VACUUM submissions, fields, files, deliveries", ignored));
    // Counts the forms selected by the caller, not the rows the DELETE reports.
    return static_cast<long>(numbers.size());
}

}  // namespace

namespace postgres_archive {

void close(pg_conn* db) {
    PQfinish(db);
}

// On success the caller owns the connection and ends it with close. Otherwise it is finished here,
// null is returned and why says what was wrong.
pg_conn* open(std::string_view place, long busy_ms, bool create, std::string& why) {
    const std::string url(place);
    // The connection within busy_ms (connect's own deadline), every
    // statement and every lock wait too.
    const std::string options = "-c statement_timeout=" + std::to_string(busy_ms) +
                                " -c lock_timeout=" + std::to_string(busy_ms);
    // The dbname comes first on purpose: libpq lets a later keyword replace an earlier one, so
    // these options win over options written in the URL.
    const char* const keywords[] = {"dbname", "application_name", "options", nullptr};
    const char* const values[] = {url.c_str(), "vestrano", options.c_str(), nullptr};
    PGconn* db = connect(keywords, values, busy_ms);
    const std::string shown = archive_shown(place);
    if (!db || PQstatus(db) != CONNECTION_OK) {
        // The message is read out of the connection, so it must be built before PQfinish frees it.
        // PQfinish itself accepts null.
        why = db ? failure(db, shown) : shown + ": no memory";
        PQfinish(db);
        return nullptr;
    }
    // Outcomes by number: above ARCHIVE_SCHEMA is refused untouched, 0 without create is refused
    // so that merely looking makes no tables, the current number is used as it is, and -1 falls to
    // the last branch with the reason schema_of left in why.
    const int schema = schema_of(db, why);
    if (schema > ARCHIVE_SCHEMA) {
        why = shown + ": schema " + std::to_string(schema) +
              " is a later program's (this one writes " + std::to_string(ARCHIVE_SCHEMA) + ")";
    } else if (schema == 0 && !create) {
        why = shown + ": no archive in it yet (the first form kept makes it)";
    } else if (schema >= 0 && (schema == ARCHIVE_SCHEMA || migrate(db, why))) {
        return db;
    } else {
        why = shown + ": " + why;
    }
    PQfinish(db);
    return nullptr;
}

// Asks the server about the role's rights without writing a row, so a check leaves no trace in the
// archive.
bool writable(pg_conn* db, std::string& why) {
    const Result can = ask(db,
                           "SELECT has_table_privilege('submissions', 'INSERT') AND "
                           "has_table_privilege('fields', 'INSERT') AND "
                           "has_table_privilege('files', 'INSERT') AND "
                           "has_table_privilege('deliveries', 'INSERT, UPDATE') AND "
                           "NOT pg_is_in_recovery()",
                           {}, why);
    if (!can) return false;
    // A boolean in binary is one byte, 1 for true. A NULL would have length 0 and counts as no.
    if (PQgetlength(can.get(), 0, 0) == 1 && PQgetvalue(can.get(), 0, 0)[0] == 1) return true;
    why = "archive: its role may not write the tables, or the server is a standby";
    return false;
}

// Keeps the form with all its parts or nothing of it. A failed COMMIT is treated like a failed
// insert.
bool store_form(pg_conn* db, const KeptForm& form, std::string& why) {
    if (!run(db, "BEGIN", why)) return false;
    if (!store_rows(db, form, why) || !run(db, "COMMIT", why)) {
        rollback(db);
        return false;
    }
    return true;
}

// Changes the state, reply and time of a delivery that store_form has already inserted; its kind
// and host stay. When no row has this form and channel, the statement still succeeds with nothing
// updated, and the answer is true.
bool store_delivery(pg_conn* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why) {
    Parameters update;
    update.text(delivery.state);
    update.bytes(delivery.reply);
    update.number(delivery.updated);
    update.text(delivery.channel);
    update.text(bare_id(id));
    return static_cast<bool>(ask(db,
                                 "UPDATE deliveries SET state = $1, reply = $2, updated = $3 "
                                 "WHERE channel = $4 AND submission = "
                                 "(SELECT number FROM submissions WHERE id = $5)",
                                 update, why));
}

// Hands the chosen forms to take one by one, in order. If reading the parts of a later form fails,
// the answer is false although take has already had the earlier ones.
bool each_kept_form(pg_conn* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why) {
    Parameters chosen;
    chosen.number(selection.since);
    chosen.number(selection.until);
    std::string sql(FORM_COLUMNS);
    // Zero means no limit on that side. The range includes since and excludes until, so adjoining
    // ranges share no form.
    sql += " WHERE ($1 = 0 OR received >= $1) AND ($2 = 0 OR received < $2)";
    if (!selection.search.empty()) {
        chosen.bytes(selection.search);
        // One parameter, $3, serves all four comparisons. For subject the test reads
        // strpos(lower(encode(subject, 'escape')), lower(encode($3::bytea, 'escape'))) > 0, a
        // match anywhere in the column.
        const std::string needle = "strpos(%s, " + folded("$3::bytea") + ") > 0";
        const auto within = [&needle](std::string_view column) {
            std::string test = needle;
            test.replace(test.find("%s"), 2, folded(column));
            return test;
        };
        // The outer parentheses keep the ORs together, so that the time range still applies to
        // each of them. In the subquery number is the submission's, as fields has no column of
        // that name.
        sql += " AND (" + within("subject") + " OR " + within("sender") + " OR " +
               within("recipient") + " OR EXISTS(SELECT 1 FROM fields WHERE submission = number " +
               "AND " + within("value") + "))";
    }
    const char* order = selection.newest_first ? "DESC" : "ASC";
    if (selection.before) {
        // Numbered after the search's place, which may be left out.
        const std::string first = selection.search.empty() ? "$3" : "$4";
        const std::string second = selection.search.empty() ? "$4" : "$5";
        // Compares the pair as ORDER BY sorts it, so forms of the same second are neither repeated
        // nor skipped. Newest first from (100, 8), the form (100, 7) still follows, while (100, 8)
        // itself does not.
        sql += std::string(" AND (received, number) ") + (selection.newest_first ? "<" : ">") +
               " (" + first + "::bigint, " + second + "::bigint)";
        chosen.number(selection.before->first);
        chosen.number(selection.before->second);
    }
    sql += std::string(" ORDER BY received ") + order + ", number " + order;
    // A limit of 0 means no limit.
    if (selection.limit) sql += " LIMIT " + std::to_string(selection.limit);
    const Result rows = ask(db, sql.c_str(), chosen, why);
    if (!rows) return false;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        KeptForm form = form_of(rows.get(), row);
        if (!read_parts(db, form, selection.contents, why)) return false;
        take(form);
    }
    return true;
}

// Nothing is returned both for an unknown id and for a failed query; only the failure writes to
// why.
std::optional<KeptForm> kept_form(pg_conn* db, std::string_view id, bool contents,
                                  std::string& why) {
    Parameters which;
    which.text(bare_id(id));
    const Result rows = ask(db, (std::string(FORM_COLUMNS) + " WHERE id = $1").c_str(), which, why);
    if (!rows || PQntuples(rows.get()) != 1) return std::nullopt;
    KeptForm form = form_of(rows.get(), 0);
    if (!read_parts(db, form, contents, why)) return std::nullopt;
    return form;
}

long erase_forms(pg_conn* db, std::string_view id_or_address, std::string& why) {
    Parameters by_id;
    by_id.text(bare_id(id_or_address));
    const Result ids = ask(db, "SELECT number FROM submissions WHERE id = $1", by_id, why);
    if (!ids) return -1;
    std::vector<long long> numbers = numbers_of(ids.get());
    // The argument is tried as an address only when no form has it as its id, so an id never also
    // removes forms that merely mention it.
    if (numbers.empty()) {
        Parameters address;
        address.bytes(id_or_address);
        // Here the whole value must match, apart from ASCII case, not a part of it as in the
        // search. UNION drops duplicates, so a form with the address both as sender and in a field
        // is counted once.
        const std::string sql = "SELECT number FROM submissions WHERE " + folded("sender") + " = " +
                                folded("$1::bytea") +
                                " UNION SELECT submission FROM fields WHERE " + folded("value") +
                                " = " + folded("$1::bytea");
        const Result found = ask(db, sql.c_str(), address, why);
        if (!found) return -1;
        numbers = numbers_of(found.get());
    }
    return remove_forms(db, numbers, why);
}

long purge_forms(pg_conn* db, std::time_t before, std::string& why) {
    Parameters when;
    when.number(before);
    // Strictly earlier: a form received exactly at before stays.
    const Result old = ask(db, "SELECT number FROM submissions WHERE received < $1", when, why);
    if (!old) return -1;
    return remove_forms(db, numbers_of(old.get()), why);
}

// -1 when the count could not be read, which keeps it apart from an empty archive's 0.
long count_forms(pg_conn* db) {
    std::string why;
    const Result count = ask(db, "SELECT count(*) FROM submissions", {}, why);
    if (!count) return -1;
    return static_cast<long>(number_at(count.get(), 0, 0));
}

// The random bytes that migrate stored; empty when the query fails or the row is missing, so a
// caller has to check for that before using it.
std::string archive_key(pg_conn* db) {
    std::string why;
    const Result key = ask(db, "SELECT value FROM archive WHERE key = 'page-key'", {}, why);
    if (!key || PQntuples(key.get()) != 1) return {};
    return bytes_at(key.get(), 0, 0);
}

}  // namespace postgres_archive

#else

// A build without libpq (the static program) refuses a postgresql://
// archive as a settings error; nothing here is reached.
namespace postgres_archive {

namespace {
// The functions below give the same failure values as the real ones, so callers need no case of
// their own for this build.
constexpr std::string_view NOT_BUILT = "this build has no PostgreSQL";
}

// Nothing to free, as open here never returns a connection.
void close(pg_conn*) {}
pg_conn* open(std::string_view, long, bool, std::string& why) {
    why = NOT_BUILT;
    return nullptr;
}
bool writable(pg_conn*, std::string& why) {
    why = NOT_BUILT;
    return false;
}
bool store_form(pg_conn*, const KeptForm&, std::string& why) {
    why = NOT_BUILT;
    return false;
}
bool store_delivery(pg_conn*, std::string_view, const KeptDelivery&, std::string& why) {
    why = NOT_BUILT;
    return false;
}
bool each_kept_form(pg_conn*, const Selection&, const std::function<void(const KeptForm&)>&,
                    std::string& why) {
    why = NOT_BUILT;
    return false;
}
std::optional<KeptForm> kept_form(pg_conn*, std::string_view, bool, std::string& why) {
    why = NOT_BUILT;
    return std::nullopt;
}
long erase_forms(pg_conn*, std::string_view, std::string& why) {
    why = NOT_BUILT;
    return -1;
}
long purge_forms(pg_conn*, std::time_t, std::string& why) {
    why = NOT_BUILT;
    return -1;
}
// With no why to fill, only the value tells of the failure: -1 here, an empty key below.
long count_forms(pg_conn*) {
    return -1;
}
std::string archive_key(pg_conn*) {
    return {};
}

}  // namespace postgres_archive

#endif
