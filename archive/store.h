// The archive's database: every accepted form kept, each its own row with
// its fields, files and deliveries, under a schema that carries its version
// and grows by the migrations run when it is opened. The place names which
// database: a path a SQLite file, a postgresql:// (or postgres://) URL a
// PostgreSQL that several web hosts share; no caller knows which.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An open archive: a SQLite file's, or a PostgreSQL connection.
struct ArchiveConnection;

struct DatabaseCloser {
    void operator()(ArchiveConnection* db) const;
};
// An open archive, closed when it goes out of scope.
using Database = std::unique_ptr<ArchiveConnection, DatabaseCloser>;

// The schema this program writes; a file of a later one is not written.
inline constexpr int ARCHIVE_SCHEMA = 1;

// Opens the file (made 0600 when it is not there and create says so), in
// WAL mode with every commit on the disk, or connects to the PostgreSQL;
// brings its schema up to date; none, with why, when it cannot be used.
// Another writer is waited for up to busy_ms, and a PostgreSQL's every
// call bounded by it. The owner's tools never make a file: one made by
// root would shut the web server out.
Database open_archive(std::string_view place, long busy_ms, bool create, std::string& why);

// Whether a form could be written now: the write lock taken and let go.
bool archive_writable(ArchiveConnection* db, std::string& why);

// One delivery of a kept form: the mail ("mail"), or a webhook's (its
// delivery id), with where it went and how it went.
struct KeptDelivery {
    std::string channel;  // "mail", or the webhook delivery's id
    std::string kind;     // "mail", or the webhook's format
    std::string host;     // the webhook's host; "" for the mail
    std::string state;    // queued, sent or failed
    std::string reply;    // the server's reply, or the receiver's status
    std::time_t updated = 0;
};

struct KeptFile {
    std::string field;
    std::string filename;
    std::string type;
    std::size_t size = 0;
    std::string sha256;   // of its bytes, in hex
    std::string content;  // only when asked for
    // What a form's write takes instead of content: the upload's own bytes,
    // never copied on the way in.
    std::string_view bytes;
};

// One kept form as the archive holds it; the text values are the bytes the
// visitor sent.
struct KeptForm {
    long long number = 0;  // the archive's own, for paging
    std::string id;        // the Message-ID without its angle brackets
    std::time_t received = 0;
    std::string settings_file;
    std::string to, from, subject;
    std::string client;                                       // "" unless the site keeps addresses
    std::vector<std::pair<std::string, std::string>> fields;  // in form order
    std::vector<KeptFile> files;
    std::vector<KeptDelivery> deliveries;
};

// A form written whole, or not at all (false, with why).
bool store_form(ArchiveConnection* db, const KeptForm& form, std::string& why);

// The state of one delivery of the form with that id; false when it cannot
// be written (a form kept before the archive was, or erased, is no fault).
bool store_delivery(ArchiveConnection* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why);

// Which kept forms, and in what order.
struct Selection {
    std::time_t since = 0;  // received at or after; 0: any
    std::time_t until = 0;  // received before; 0: any
    std::string search;     // in the subject, the addresses or a field, letter case aside
    // Paging: only forms before this one (received, number) in the order.
    std::optional<std::pair<std::time_t, long long>> before;
    std::size_t limit = 0;  // 0: all
    bool newest_first = true;
    bool contents = false;  // the files' bytes too
};

// Each selected form, whole; false, with why, when the archive cannot be read.
bool each_kept_form(ArchiveConnection* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why);

// The form of an id, with or without its angle brackets.
std::optional<KeptForm> kept_form(ArchiveConnection* db, std::string_view id, bool contents,
                                  std::string& why);

// The forms whose id is the text, or else whose sender or any field is the
// address (letter case aside), removed so that none of their bytes is left
// in the file or its WAL; how many, or -1 with why.
long erase_forms(ArchiveConnection* db, std::string_view id_or_address, std::string& why);

// The forms received before the time, removed the same way; how many, or -1.
long purge_forms(ArchiveConnection* db, std::time_t before, std::string& why);

// How many forms the archive holds, or -1.
long count_forms(ArchiveConnection* db);

// The archive's own random key (made with its schema), for the owner's
// page's tokens; "" when it cannot be read.
std::string archive_key(ArchiveConnection* db);
