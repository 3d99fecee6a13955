// The two databases behind store.h, for store.cpp alone: the same verbs,
// each in the words of its own library.
#pragma once

#include "archive/store.h"

struct sqlite3;
struct pg_conn;

// A form's id with or without its angle brackets, as the tables keep it.
inline std::string_view bare_id(std::string_view id) {
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

// A kept form's own columns, in the order both read them.
inline constexpr std::string_view FORM_COLUMNS =
    "SELECT number, id, received, settings_file, recipient, sender, subject, client "
    "FROM submissions";

namespace sqlite_archive {

void close(sqlite3* db);
sqlite3* open(std::string_view path, long busy_ms, bool create, std::string& why);
bool writable(sqlite3* db, std::string& why);
bool store_form(sqlite3* db, const KeptForm& form, std::string& why);
bool store_delivery(sqlite3* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why);
bool each_kept_form(sqlite3* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why);
std::optional<KeptForm> kept_form(sqlite3* db, std::string_view id, bool contents,
                                  std::string& why);
long erase_forms(sqlite3* db, std::string_view id_or_address, std::string& why);
long purge_forms(sqlite3* db, std::time_t before, std::string& why);
long count_forms(sqlite3* db);
std::string archive_key(sqlite3* db);

}  // namespace sqlite_archive

namespace postgres_archive {

void close(pg_conn* db);
pg_conn* open(std::string_view place, long busy_ms, bool create, std::string& why);
bool writable(pg_conn* db, std::string& why);
bool store_form(pg_conn* db, const KeptForm& form, std::string& why);
bool store_delivery(pg_conn* db, std::string_view id, const KeptDelivery& delivery,
                    std::string& why);
bool each_kept_form(pg_conn* db, const Selection& selection,
                    const std::function<void(const KeptForm&)>& take, std::string& why);
std::optional<KeptForm> kept_form(pg_conn* db, std::string_view id, bool contents,
                                  std::string& why);
long erase_forms(pg_conn* db, std::string_view id_or_address, std::string& why);
long purge_forms(pg_conn* db, std::time_t before, std::string& why);
long count_forms(pg_conn* db);
std::string archive_key(pg_conn* db);

}  // namespace postgres_archive
