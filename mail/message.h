// The message text as sent after DATA: the header block, the body in the
// form SMTP and today's receivers accept, the end mark.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail.h"

// What marks one message in time and place: its Date and Message-ID values.
struct Stamp {
    std::string date;        // "Thu, 24 Dec 2026 10:42:36 +0100"
    std::string message_id;  // "<left@right>"
};

// RCPT TO's addresses: the mail's recipients (an alias's, the fixed copies),
// else its clean TO.
std::vector<std::string> envelope_recipients(const Mail& mail);

// The value with every CR and LF removed, so it stays on its one line.
std::string clean(std::string_view value);

// An RFC 5322 date-time of the broken-down local time and its offset east
// of UTC in seconds; English names whatever the locale.
std::string rfc5322_date(const std::tm& local, long offset);

// Whether the text is RFC 5322 dot-atom-text: atoms of atext joined by
// single dots.
bool is_dot_atom_text(std::string_view s);

// "<seconds.pid.random@host>", the host "localhost" unless it is
// dot-atom-text.
std::string message_id(std::time_t when, long pid, std::uint64_t random, std::string_view host);

// The Message-ID of a message's text (its header block, lines ending in LF
// or CR LF), or "" when it has none.
std::string_view message_id_in(std::string_view text);

// The stamp of a message sent now, from the clock, the time-zone database,
// the process id, the system's random bytes and the host name.
Stamp stamp_now();

// The sender the envelope and the From line carry: the build's fixed sender
// when it has one, else the clean FROM of the form.
std::string sender_address(std::string_view sender, std::string_view from);

// The message text: Subject, To, From (and Reply-To, the form's FROM, when the
// build has a fixed sender), Date, Message-ID and the MIME lines; the empty
// line; the body with CR LF line ends and the dot rule, quoted-printable when
// a line is too long for SMTP, or when it is 8-bit and the server takes only
// 7-bit; the end mark.
std::string message_text(const Mail& mail, std::string_view sender, const Stamp& stamp,
                         bool seven_bit_only = false);

// Whether the body goes out as 8-bit text to a server that takes it.
bool body_is_8bit(const Mail& mail);
