/*
 * Checks the form archive against a real SQLite file, then the plain functions around it: CSV
 * cells, dates, viewers and settings. A store test makes a Scratch directory first and opens the
 * archive inside it second, so the connection, destroyed in reverse order, is closed before the
 * files are removed. Forms go in through store_form and come back through kept_form, or through
 * each_kept_form by way of the ids helper. The tests share no archive, so they can run in any
 * order.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/export.h"
#include "archive/page.h"
#include "archive/shell.h"
#include "archive/store.h"
#include "settings/check.h"

namespace {

// A fresh archive in a directory of its own, removed afterwards.
struct Scratch {
    std::string dir;
    std::string path;
    Scratch() {
        // An array and not a pointer to a literal, because mkdtemp overwrites the X's in place
        // with the name it made.
        char name[] = "/tmp/vestrano-archive-XXXXXX";
        dir = ::mkdtemp(name);
        path = dir + "/kept.sqlite";
    }
    ~Scratch() {
        // SQLite may leave a write-ahead log and a shared-memory file beside the database, and
        // rmdir removes only an empty directory. A side file that is not there makes std::remove
        // fail, which does no harm here.
        for (const char* end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
        ::rmdir(dir.c_str());
    }
    // A copy would remove the directory in its destructor while the other object still used it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Fills in what the tests do not vary. The form already has one delivery, the sent mail, so one
// that a test adds is at index 1.
KeptForm form_of(std::string id, std::time_t received, std::string from,
                 std::vector<std::pair<std::string, std::string>> fields) {
    KeptForm form;
    form.id = std::move(id);
    form.received = received;
    form.settings_file = "/etc/vestrano/site.conf";
    form.to = "owner@example.org";
    form.from = std::move(from);
    form.subject = "Hello";
    form.fields = std::move(fields);
    form.deliveries.push_back({"mail", "mail", "", "sent", "250 ok", received});
    return form;
}

// Returns the ids in the order the archive hands the forms over, so callers check the order as
// well as the choice. EXPECT is used because gtest's ASSERT macros return without a value, which a
// function with a result cannot do.
std::vector<std::string> ids(ArchiveConnection* db, const Selection& selection) {
    std::vector<std::string> out;
    std::string why;
    EXPECT_TRUE(each_kept_form(
        db, selection, [&out](const KeptForm& form) { out.push_back(form.id); }, why))
        << why;
    return out;
}

std::string file_bytes(const std::string& path) {
    // Binary, so that the bytes searched are exactly those on disk.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ArchiveStore, KeepsEveryByteOfAFormAndItsDeliveries) {
    Scratch scratch;
    std::string why;
    const Database db = open_archive(scratch.path, 1000, true, why);
    ASSERT_TRUE(db) << why;
    // The name given twice must come back twice and in its place, so fields are a list, not a map.
    // The byte strings are built with a length because they hold a NUL, where a plain literal
    // would end: 6 bytes in the field, 4 in the file.
    KeptForm form =
        form_of("1.2.abc@host", 1000, "Ann@Example.com",
                {{"name", "Ann"}, {"bytes", std::string("\xFF\0\r\n=x", 6)}, {"name", "B"}});
    form.files.push_back(
        {"cv", "cv.pdf", "application/pdf", 4, "abcd", std::string("%P\0F", 4), {}});
    form.deliveries.push_back({"msg_1", "slack", "hooks.slack.com", "queued", "", 1000});
    ASSERT_TRUE(store_form(db.get(), form, why)) << why;
    // The same delivery id updates the queued entry and adds none: there are still two afterwards.
    // The empty kind passed here leaves the stored "slack" as it was, while state and reply are
    // replaced. The form was stored as 1.2.abc@host and is found with or without angle brackets.
    ASSERT_TRUE(store_delivery(db.get(), "<1.2.abc@host>",
                               {"msg_1", "", "", "failed", "status 404", 2000}, why));
    const std::optional<KeptForm> read = kept_form(db.get(), "<1.2.abc@host>", true, why);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->fields, form.fields);
    ASSERT_EQ(read->files.size(), 1U);
    EXPECT_EQ(read->files[0].content, std::string("%P\0F", 4));
    EXPECT_EQ(read->files[0].size, 4U);
    ASSERT_EQ(read->deliveries.size(), 2U);
    EXPECT_EQ(read->deliveries[1].state, "failed");
    EXPECT_EQ(read->deliveries[1].reply, "status 404");
    EXPECT_EQ(read->deliveries[1].kind, "slack");
    // Without contents a file is its size and hash alone.
    EXPECT_EQ(kept_form(db.get(), "1.2.abc@host", false, why)->files[0].content, "");
}

TEST(ArchiveStore, SelectsPagesAndSearchesNewestFirst) {
    Scratch scratch;
    std::string why;
    const Database db = open_archive(scratch.path, 1000, true, why);
    ASSERT_TRUE(db) << why;
    // Times run from 100 to 500, and only id3 has the text searched for below.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(store_form(db.get(),
                               form_of("id" + std::to_string(i), 100 * i, "x@example.com",
                                       {{"message", i == 3 ? "Find ME here" : "plain"}}),
                               why));
    EXPECT_EQ(ids(db.get(), {}), (std::vector<std::string>{"id5", "id4", "id3", "id2", "id1"}));
    Selection range;
    // The start is included and the end is not: of 200, 300 and 400, the form at 400 is left out.
    range.since = 200;
    range.until = 400;
    EXPECT_EQ(ids(db.get(), range), (std::vector<std::string>{"id3", "id2"}));
    Selection search;
    // Lower case on purpose: it must find "Find ME here".
    search.search = "find me";
    EXPECT_EQ(ids(db.get(), search), std::vector<std::string>{"id3"});
    Selection page;
    page.limit = 2;
    // The place where the page before ended: the time of id4 and its number, as the fourth form
    // stored. The page starts just past it, so id4 is not shown again, and the limit of 2 leaves
    // id1 for later.
    page.before = std::pair<std::time_t, long long>{400, 4};
    EXPECT_EQ(ids(db.get(), page), (std::vector<std::string>{"id3", "id2"}));
}

TEST(ArchiveStore, ErasesAnAddressOrAnIdAndLeavesNoByteOfIt) {
    Scratch scratch;
    std::string why;
    {
        // The block closes the archive before the last check, which reads the main file as it
        // stands once no connection is open.
        const Database db = open_archive(scratch.path, 1000, true, why);
        ASSERT_TRUE(db) << why;
        ASSERT_TRUE(store_form(db.get(), form_of("a", 1, "Zed.Quill@Example.com", {}), why));
        ASSERT_TRUE(store_form(
            db.get(), form_of("b", 2, "other@example.com", {{"email", "zed.quill@example.COM"}}),
            why));
        ASSERT_TRUE(store_form(db.get(), form_of("c", 3, "other@example.com", {}), why));
        ASSERT_TRUE(store_form(db.get(), form_of("d", 4, "other@example.com", {}), why));
        // Two forms go: "a" by its sender and "b" by the value of a field, both written in another
        // letter case than the address asked for.
        EXPECT_EQ(erase_forms(db.get(), "zed.quill@example.com", why), 2) << why;
        // In angle brackets the text is a message id. An address that no form has, as in the next
        // call, gives 0.
        EXPECT_EQ(erase_forms(db.get(), "<c>", why), 1) << why;
        EXPECT_EQ(erase_forms(db.get(), "nobody@example.com", why), 0) << why;
        EXPECT_EQ(ids(db.get(), {}), std::vector<std::string>{"d"});
        // Still open: the WAL is there, and must hold nothing of it either.
        for (const std::string& file : {scratch.path, scratch.path + "-wal"})
            EXPECT_EQ(file_bytes(file).find("Quill"), std::string::npos) << file;
    }
    EXPECT_EQ(file_bytes(scratch.path).find("Quill"), std::string::npos);
}

TEST(ArchiveStore, PurgesWhatIsOlderThanTheTime) {
    Scratch scratch;
    std::string why;
    const Database db = open_archive(scratch.path, 1000, true, why);
    ASSERT_TRUE(db) << why;
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(
            store_form(db.get(), form_of("id" + std::to_string(i), i * 10, "x@y", {}), why));
    // Only times before the limit go: 10 and 20 are removed, while the form at exactly 30 stays.
    EXPECT_EQ(purge_forms(db.get(), 30, why), 2);
    EXPECT_EQ(ids(db.get(), {}), (std::vector<std::string>{"id4", "id3"}));
    EXPECT_EQ(count_forms(db.get()), 2);
}

TEST(ArchiveStore, MigratesOnceAndRefusesALaterSchema) {
    Scratch scratch;
    std::string why;
    {
        // The first opening creates the file and its schema, and with them a key of 32 bytes.
        const Database db = open_archive(scratch.path, 1000, true, why);
        ASSERT_TRUE(db) << why;
        EXPECT_EQ(archive_key(db.get()).size(), 32U);
    }
    {
        // As a later program would leave it.
        sqlite3* later = nullptr;
        ASSERT_EQ(sqlite3_open(scratch.path.c_str(), &later), SQLITE_OK);
        // EXPECT and not ASSERT, so that a failure here still reaches the close below.
        EXPECT_EQ(sqlite3_exec(later, "PRAGMA user_version=99", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(later);
    }
    EXPECT_FALSE(open_archive(scratch.path, 1000, true, why));
    // The refusal must name the schema number found, so that the owner can tell why the archive
    // does not open.
    EXPECT_NE(why.find("schema 99"), std::string::npos) << why;
    // The owner's tools never make a file the web server should own.
    EXPECT_FALSE(open_archive(scratch.dir + "/none.sqlite", 1000, false, why));
    // The refusal alone is not enough: a failed opening must not leave an empty file behind
    // either.
    EXPECT_NE(::access((scratch.dir + "/none.sqlite").c_str(), F_OK), 0);
}

TEST(ArchiveExport, CsvCellsQuoteAndDisarmFormulas) {
    // Each cell is quoted and its inner quotes are doubled. A value starting with =, +, -, @ or a
    // tab also gets an apostrophe, since a spreadsheet could run it as a formula; this includes
    // harmless ones such as -5. Only the first character counts, so a=b stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=1+2", "\"'=1+2\""},
        {"+49 30", "\"'+49 30\""},
        {"-5", "\"'-5\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"", "\"\""},
        {"a=b", "\"a=b\""},
    };
    for (const auto& [value, cell] : cases) EXPECT_EQ(csv_cell(value), cell) << value;
}

TEST(ArchiveShell, DatesAreDaysOrRfc3339Times) {
    EXPECT_EQ(archive_date("1970-01-02", false), 86400);
    // With true, a bare day means its end, given as the first second of the next day: 2 * 86400.
    // That suits a selection's until, which is itself excluded.
    EXPECT_EQ(archive_date("1970-01-02", true), 2 * 86400);
    EXPECT_EQ(archive_date("2027-01-03T12:00:00Z", false), 1798977600);
    // 13:30 at an offset of +01:30 is 12:00 UTC, the same second as the line above.
    EXPECT_EQ(archive_date("2027-01-03T13:30:00+01:30", false), 1798977600);
    EXPECT_EQ(archive_date("2027-01-03t12:00:00.250z", false), 1798977600);
    // A time without a zone is refused and not taken as local or UTC. So are a month 13, an hour
    // 25 and numbers without their leading zero.
    for (const char* bad : {"", "2027-1-3", "2027-13-01", "2027-01-03T12:00", "yesterday",
                            "2027-01-03T12:00:00", "2027-01-03T25:00:00Z"})
        EXPECT_FALSE(archive_date(bad, false)) << bad;
}

// Names are separated by blanks or tabs and compared whole, so "bo" does not pass for "bob". An
// empty visitor name matches nobody, and an empty list lets nobody in.
TEST(ArchivePage, ViewersAreWholeNames) {
    EXPECT_TRUE(is_archive_viewer("ada bob", "bob"));
    EXPECT_TRUE(is_archive_viewer("ada\tbob", "ada"));
    EXPECT_FALSE(is_archive_viewer("ada bob", "bo"));
    EXPECT_FALSE(is_archive_viewer("ada bob", ""));
    EXPECT_FALSE(is_archive_viewer("", "ada"));
    EXPECT_TRUE(is_archive_page("/submissions"));
    EXPECT_FALSE(is_archive_page("/submissions/../x"));
}

TEST(ArchivePage, DatesAsTheBrowsersFirstLanguageWritesThem) {
    const std::time_t when = 1798982700;  // 2027-01-03T13:25:00Z
    // The first language listed decides, whatever follows it. The region matters for English,
    // where en-GB puts the day first, while fr-CH gets the French form. An empty header, a star or
    // a language without a form of its own falls back to year-month-day. The time is in UTC
    // throughout.
    const std::pair<const char*, const char*> cases[] = {
        {"en-US,en;q=0.9", "Jan 3, 2027, 13:25 UTC"},
        {"en", "Jan 3, 2027, 13:25 UTC"},
        {"en-GB,en;q=0.8", "3 Jan 2027, 13:25 UTC"},
        {"de-DE,de;q=0.9,en;q=0.8", "03.01.2027, 13:25 UTC"},
        {"fr-CH, fr;q=0.9", "03/01/2027 13:25 UTC"},
        {"ja", "2027/01/03 13:25 UTC"},
        {"", "2027-01-03 13:25 UTC"},
        {"*", "2027-01-03 13:25 UTC"},
        {"sv-SE", "2027-01-03 13:25 UTC"},
    };
    for (const auto& [languages, date] : cases)
        EXPECT_EQ(local_date(when, languages), date) << languages;
}

TEST(ArchiveSettings, EachValueIsChecked) {
    // setting_problem returns an empty text for a value it accepts, so EXPECT_EQ means accepted
    // and EXPECT_NE refused.
    EXPECT_EQ(setting_problem("archive", "/var/lib/vestrano/submissions.sqlite"), "");
    EXPECT_EQ(setting_problem("archive", ""), "");
    // The path must be absolute, and it must name a file, not end in a slash.
    EXPECT_NE(setting_problem("archive", "submissions.sqlite"), "");
    EXPECT_NE(setting_problem("archive", "/var/lib/vestrano/"), "");
    EXPECT_EQ(setting_problem("archive_days", "0"), "");
    EXPECT_EQ(setting_problem("archive_days", "365"), "");
    EXPECT_NE(setting_problem("archive_days", "-1"), "");
    EXPECT_NE(setting_problem("archive_days", "36501"), "");
    EXPECT_NE(setting_problem("archive_days", ""), "");
    EXPECT_EQ(setting_problem("archive_viewers", "ada bob@example.org"), "");
    EXPECT_NE(setting_problem("archive_viewers", "ada\"bob"), "");
    EXPECT_EQ(setting_problem("archive_addresses", "yes"), "");
    EXPECT_NE(setting_problem("archive_addresses", "true"), "");
    // Each value may be fine alone and the pair still wrong: viewers without an archive have
    // nothing to see.
    EXPECT_NE(archive_problem("", "ada"), "");
    EXPECT_EQ(archive_problem("/x.sqlite", "ada"), "");
}

}  // namespace
