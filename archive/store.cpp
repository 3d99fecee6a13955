/*
 * Passes each archive call on to the SQLite or the PostgreSQL backend, so that callers hold one
 * handle type for both. The choice is made once, from the place given to open_archive; after that
 * the pointer that is set in ArchiveConnection is the choice. Each operation tests postgres and
 * otherwise hands over lite, without checking db itself, so it needs a handle that open_archive
 * returned non-null. Results and why come back as the backend left them.
 */
#include "archive/store.h"

#include "archive/backends.h"
#include "settings/check.h"

// Exactly one of them.
struct ArchiveConnection {
    sqlite3* lite = nullptr;
    pg_conn* postgres = nullptr;
};

// The unique_ptr calls this only for a non-null db. Both handles may still be null here, after a
// failed open, hence the two tests. The wrapper goes last because the handles are read from it.
void DatabaseCloser::operator()(ArchiveConnection* db) const {
    if (db->lite) sqlite_archive::close(db->lite);
    if (db->postgres) postgres_archive::close(db->postgres);
    delete db;
}

Database open_archive(std::string_view place, long busy_ms, bool create, std::string& why) {
    // Owned from the start, so every way out of this function frees the wrapper.
    Database db(new ArchiveConnection);
    if (is_postgres_archive(place))
        db->postgres = postgres_archive::open(place, busy_ms, create, why);
    else
        db->lite = sqlite_archive::open(place, busy_ms, create, why);
    // Without this check a failed open would look like a SQLite archive, since the operations take
    // a null postgres to mean lite. Returning nullptr destroys db, and its closer then has only
    // the wrapper to delete.
    if (!db->lite && !db->postgres) return nullptr;
    return db;
}

bool archive_writable(ArchiveConnection* db, std::string& why) {
    return db->postgres ? postgres_archive::writable(db->postgres, why)
                        : sqlite_archive::writable(db->lite, why);
}

bool store_form(ArchiveConnection* db, const KeptForm& form, std::string& why) {
    return db->postgres ? postgres_archive::store_form(db->postgres, form, why)
                        : sqlite_archive::store_form(db->lite, form, why);
}

bool store_delivery(ArchiveConnection* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why) {
    return db->postgres ? postgres_archive::store_delivery(db->postgres, id, delivery, why)
                        : sqlite_archive::store_delivery(db->lite, id, delivery, why);
}

bool each_kept_form(ArchiveConnection* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why) {
    return db->postgres ? postgres_archive::each_kept_form(db->postgres, selection, take, why)
                        : sqlite_archive::each_kept_form(db->lite, selection, take, why);
}

std::optional<KeptForm> kept_form(ArchiveConnection* db, std::string_view id, bool contents,
                                  std::string& why) {
    return db->postgres ? postgres_archive::kept_form(db->postgres, id, contents, why)
                        : sqlite_archive::kept_form(db->lite, id, contents, why);
}

long erase_forms(ArchiveConnection* db, std::string_view id_or_address, std::string& why) {
    // The backend decides whether the text is an id or an address, so both backends must match
    // alike.
    return db->postgres ? postgres_archive::erase_forms(db->postgres, id_or_address, why)
                        : sqlite_archive::erase_forms(db->lite, id_or_address, why);
}

long purge_forms(ArchiveConnection* db, std::time_t before, std::string& why) {
    return db->postgres ? postgres_archive::purge_forms(db->postgres, before, why)
                        : sqlite_archive::purge_forms(db->lite, before, why);
}

long count_forms(ArchiveConnection* db) {
    // There is no why here: -1 is the only sign of failure, so test for it before using the count.
    return db->postgres ? postgres_archive::count_forms(db->postgres)
                        : sqlite_archive::count_forms(db->lite);
}

std::string archive_key(ArchiveConnection* db) {
    return db->postgres ? postgres_archive::archive_key(db->postgres)
                        : sqlite_archive::archive_key(db->lite);
}
