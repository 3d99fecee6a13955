// The mail transaction of a request: greeting, HELO, MAIL FROM, RCPT TO,
// DATA, the message, QUIT; then "sent.html" or "error.html".
#pragma once

#include <string>
#include <string_view>

struct Request;

// The value with every CR and LF removed, so it stays on its one line.
std::string clean(std::string_view value);

// "HELO ", the clean identity cut to 70 characters, CR LF: at most 77.
std::string helo_line(std::string_view username);

// The message text as sent: Subject, To and From header lines, the empty
// line, the body with every line end as CR LF and the dot rule, the end mark.
std::string message_text(std::string_view asunto, std::string_view paraquien,
                         std::string_view dequien, std::string_view texto);

// The number at the start of a reply, as strtol reads base 10; 0 for none.
long reply_code(std::string_view reply);

// Runs the transaction on the connected, non-blocking socket and writes the
// answer template. Always 0.
int SendMail(int hSocket, const Request& request);
