// The owner's page of the archive, at the program's "/submissions": the
// kept forms newest first, each one whole with its files, the exports, a
// search, and the erasure of one form. Only the web server's own
// authenticated users named in archive_viewers see it; to anyone else it
// is a page that is not there.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "form/page.h"
#include "settings.h"

// What the page reads of its request.
struct PageRequest {
    std::string_view method;
    std::string_view query;  // QUERY_STRING
    std::string_view body;   // a POST's form, url-encoded
    std::string_view user;   // REMOTE_USER, as the web server authenticated it
    std::string_view settings_file;
    std::string_view languages;  // Accept-Language: how the times are written
};

// A time as the browser's first language writes a date ("Jan 3, 2027,
// 14:05 UTC" for en-US, "03.01.2027, 14:05 UTC" for de, ...; ISO 8601's
// order for a language not known here), in UTC: without a script the page
// cannot know the browser's time zone.
std::string local_date(std::time_t time, std::string_view languages);

// Whether PATH_INFO names the page.
bool is_archive_page(std::string_view path_info);

// Whether the user may see it.
bool is_archive_viewer(std::string_view viewers, std::string_view user);

// The answer, whole: the page, a download, an export, an erasure, or the
// 404 of a page that is not there.
void answer_archive_page(Page& page, const Settings& settings, const PageRequest& request);
