// The mail transaction of a request: greeting, HELO, MAIL FROM, RCPT TO,
// DATA, the message, QUIT.
#pragma once

#include <string>
#include <string_view>

#include "settings.h"
#include "smtp/mail.h"

// "HELO ", the clean identity cut to 70 characters, CR LF: at most 77.
std::string helo_line(std::string_view username);

// Runs the transaction on the connected, non-blocking socket. True when the
// server accepted every step, so that the visitor may be told "sent". The
// settings give the time-out, the trace and the fixed sender.
bool SendMail(int hSocket, const Mail& mail, const Settings& settings);
