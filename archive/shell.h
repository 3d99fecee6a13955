// The archive from the shell, for the site's owner: list, show, export,
// erase and purge, on the archive the settings file names.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "settings.h"

// "vestrano.cgi --archive VERB ..." with the arguments after "--archive";
// the exit status: 0 done, 1 the archive or the settings failed, 2 a
// wrong call.
int archive_command(int argc, char** argv, const char* settings_file);

// Applies archive_days: the forms older than that removed. The flush's
// share of it; false when the archive could not be purged (said on the
// standard output).
bool purge_archive(const Settings& settings, std::string_view settings_file);

// For --check: whether the archive can be opened and written; its line
// and false when not.
bool report_archive(const Settings& settings, std::string& line);

// "YYYY-MM-DD" (midnight UTC) or an RFC 3339 time; none for anything else.
// A day alone, as an end, means the end of that day.
std::optional<std::time_t> archive_date(std::string_view text, bool end_of_day);
