// The mail transaction of a request: greeting, HELO, MAIL FROM, RCPT TO,
// DATA, the message, QUIT.
#pragma once

#include <string>
#include <string_view>

#include "settings.h"
#include "smtp/channel.h"
#include "smtp/mail.h"

// "HELO ", the clean identity cut to 70 characters, CR LF: at most 77.
std::string helo_line(std::string_view username);

// What the server said it takes, for the message: 8-bit bodies, or only 7-bit.
struct Envelope {
    bool eight_bit_mime = false;  // offered: MAIL FROM says BODY=8BITMIME for an 8-bit body
    bool seven_bit_only = false;  // the body goes quoted-printable unless it is 7-bit
};

// MAIL FROM, RCPT TO, DATA and the message, each reply taken or the rest left
// out; true when the server accepted the message.
bool send_message(const Channel& channel, const Mail& mail, const Settings& settings,
                  const Envelope& envelope);

// Runs the transaction on the connected, non-blocking socket. True when the
// server accepted every step, so that the visitor may be told "sent". The
// settings give the time-out, the trace and the fixed sender.
bool SendMail(const Channel& channel, const Mail& mail, const Settings& settings);
