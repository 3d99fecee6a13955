// The spool: a message the server did not take for a reason that may pass
// waits there for "--flush", instead of being lost; one it refused is kept
// in failed/ for the owner. A Maildir (maildir(5)): each file is written in
// tmp/, flushed to disk and renamed into new/ or failed/, so that no reader
// ever sees half a file; its envelope lies beside it in envelope/.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/descriptor.h"

// Where a spooled message goes, and how often it was tried.
struct SpoolEnvelope {
    std::string server;  // the form's SERVER ("" when it went to the relay)
    std::string sender;  // MAIL FROM
    // RCPT TO: the first on the "to" line, each other on an "also" line.
    std::vector<std::string> recipients;
    std::string requester;  // the HELO identity
    long attempts = 1;
    std::time_t first = 0;  // when it was first tried
    std::time_t last = 0;   // when it was last tried
};

// The folders of a message: waiting, or given up on.
inline constexpr std::string_view SPOOL_NEW = "new";
inline constexpr std::string_view SPOOL_FAILED = "failed";

// Stores the message (RFC 5322 text) in the folder of the spool at dir, and
// its envelope; the name it got, or none when the spool cannot take it (dir
// missing or not writable, the disk full, most messages already in new/).
std::optional<std::string> spool_message(std::string_view dir, std::string_view folder,
                                         std::size_t most, const SpoolEnvelope& envelope,
                                         std::string_view message);

// The same for any entry the spool keeps (a webhook's delivery): its
// content and the text of its envelope.
std::optional<std::string> spool_entry(std::string_view dir, std::string_view folder,
                                       std::size_t most, std::string_view envelope,
                                       std::string_view content);
bool read_entry(std::string_view dir, const std::string& name, std::string& content,
                std::string& envelope);
bool rewrite_entry_envelope(std::string_view dir, const std::string& name,
                            std::string_view envelope);

// The names in new/ (or another folder), oldest first.
std::vector<std::string> spooled_names(std::string_view dir, std::string_view folder = SPOOL_NEW);

// When the spool took the named message (its name begins with it).
std::time_t spooled_at(const std::string& name);

// The message of a name held for one delivery attempt (an flock on its
// file, let go when the descriptor closes); none when another attempt
// holds it or it is gone (delivered meanwhile). Every attempt takes it, so
// that a message is never sent twice at once: by --flush, by the request
// that spooled it, by the FastCGI pool's sender.
Descriptor hold_spooled(std::string_view dir, const std::string& name);

// The message and the envelope of a name; false when either cannot be read.
bool read_spooled(std::string_view dir, const std::string& name, std::string& message,
                  SpoolEnvelope& envelope);

// The envelope written anew (a failed attempt counted).
bool rewrite_envelope(std::string_view dir, const std::string& name, const SpoolEnvelope& envelope);

// A delivered message removed, with its envelope.
void remove_spooled(std::string_view dir, const std::string& name);

// A message moved from new/ to failed/.
bool fail_spooled(std::string_view dir, const std::string& name);

// Each "key value" line of an envelope's text, in order; lines without a
// blank are passed over.
template <typename Take>
void each_envelope_line(std::string_view text, Take take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t blank = line.find(' ');
        if (blank != std::string_view::npos) take(line.substr(0, blank), line.substr(blank + 1));
    }
}

// The envelope's text, and the envelope of a text (none when it is no
// envelope): "key value" lines.
std::string envelope_text(const SpoolEnvelope& envelope);
std::optional<SpoolEnvelope> envelope_of(std::string_view text);
