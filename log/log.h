// One line per request for the site's owner, in msmtp's shape: key=value
// pairs that grep and fail2ban read. Never a field's value, the subject,
// the visitor's address, a file name or a secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "smtp/transaction.h"

// What one request (or one attempt of --flush) did.
struct LogRecord {
    std::string_view outcome;  // sent, spooled, refused, failed, robot, settings-error,
                               // too-large, unreadable, not-allowed (expired, grant-renewed,
                               // grant-refused, grant-failed: --flush)
    std::string_view error;    // the failure's code, when one is known
    std::string_view settings_file;
    std::string server;  // the form's SERVER, or the relay (the request is gone by the log)
    bool relay = false;
    bool tls = false;
    bool auth = false;
    std::string recipients;  // RCPT TO, the site's own address
    std::size_t size = 0;    // the message text sent
    std::string message_id;
    long code = 0;               // the last reply's code
    std::string reply;           // and its text
    std::string queue;           // the spool's name for the message
    long milliseconds = 0;       // how long the request took
    std::string_view client;     // REMOTE_ADDR
    std::string captcha_errors;  // the CAPTCHA vendor's error-codes, ','-separated
    // A webhook's delivery attempt: its format, the URL's host, and the
    // status or our own word for what came instead.
    std::string_view hook_format;
    std::string hook_host;
    std::string hook_status;
    // "failed" when the form could not be kept in the archive; how many
    // forms an erasure or a purge of it removed.
    std::string_view archive;
    long removed = -1;
    // Not in the line, for a pool's counters only: an attempt of a spooled
    // message (not a form), and how long the relay and a CAPTCHA vendor
    // took, in milliseconds (-1: not asked).
    bool attempt = false;
    long relay_milliseconds = -1;
    long vendor_milliseconds = -1;
};

// What the delivery's report says, into the record: tls, auth, the last
// reply, the size sent, and the outcome (sent, failed for a reason that may
// pass, else refused).
void note_report(LogRecord& record, Report& report);

// The line, without a time and a line end.
std::string log_line(const LogRecord& record);

// Whether the outcome is one the owner need not act on (info, else err).
bool is_good_outcome(std::string_view outcome);

// Who else hears of each record this process writes, log or no log: a
// FastCGI pool's counters. Set once, as a process of the pool starts,
// before any request; none in a CGI run.
using LogListener = void (*)(void* listener, const LogRecord& record);
void listen_to_log(LogListener listener, void* state);

// Writes the line to syslog (facility mail) or appends it, with the local
// time, to the file, in one write. A log that cannot be written changes
// nothing else.
void write_log(std::string_view log, const LogRecord& record);
