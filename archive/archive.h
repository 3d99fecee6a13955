// The one way the rest of the program writes the archive: the request
// cycle a form it accepted, the deliveries how each of its deliveries
// went. Each call opens the site's archive and is done with it; a site
// without one costs nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "form/multipart.h"
#include "settings.h"
#include "webhook/payload.h"

// An accepted form as the request has it.
struct ArchivedForm {
    const Submission& submission;
    const std::vector<Upload>& uploads;
    std::string_view settings_file;
    std::string_view client;  // REMOTE_ADDR, kept only when the settings say so
    std::vector<KeptDelivery> deliveries;
};

// The archive a FastCGI worker keeps open from one form to the next, so
// that each form pays for its write alone, not for opening the file and
// reading its schema; opened again when the settings name another file or
// the file is no longer the one it opened (moved away, made anew).
struct ArchiveKeeper {
    std::string path;
    Database db;
    dev_t device = 0;
    ino_t inode = 0;
};

// Whether the settings keep an archive.
inline bool archiving(const Settings& settings) {
    return !settings.archive.empty();
}

// The form kept whole before its visitor is told it is sent; false when
// it could not be (the mail goes all the same, and the log says so).
bool archive_form(const Settings& settings, const ArchivedForm& form,
                  ArchiveKeeper* keeper = nullptr);

// How one delivery of the form with that id went; an archive that cannot
// take it changes nothing else.
void archive_delivery(const Settings& settings, std::string_view id, const KeptDelivery& delivery);

// The mail's delivery as the archive keeps it: its state (queued, sent or
// failed) and the server's last reply, now.
KeptDelivery mail_delivery(std::string_view state, std::string_view reply);

// An erasure or a purge in the log: how many forms, never whose.
void log_archive_removal(const Settings& settings, std::string_view settings_file,
                         std::string_view outcome, long removed);

// How long a request waits for another writer: within its own deadline,
// never more than a few seconds.
long archive_wait_ms(const Settings& settings);
