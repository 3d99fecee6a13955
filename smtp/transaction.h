// The mail transaction with the server the form names: greeting, HELO,
// MAIL FROM, RCPT TO, DATA, the message, QUIT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/mail.h"
#include "mail/message.h"
#include "settings.h"
#include "smtp/dialogue.h"

// How a delivery ended: no connection (its failure line written), a step
// refused or failed, a step whose reply did not come in time, or the
// message taken.
enum class Delivery { not_connected, refused, timed_out, accepted };

// What a delivery learned, for the spool and the log.
struct Report {
    Delivery delivery = Delivery::not_connected;
    // Not taken for a reason that may pass: no connection, a time-out, a 4xx
    // reply, a broken connection, a failed TLS handshake.
    bool temporary = false;
    long code = 0;               // the code of the last reply before QUIT; 0: none
    std::string reply;           // that reply, when the dialogue kept it
    bool tls = false;            // the dialogue ran over TLS
    bool login = false;          // the relay took the login
    bool login_refused = false;  // the relay refused the login
    std::size_t size = 0;        // the message text sent after DATA, when it was
};

// "HELO ", the clean identity cut to 70 characters, CR LF: at most 77.
std::string helo_line(std::string_view requester);

// What the server said it takes, for the message: 8-bit bodies, or only 7-bit.
struct Envelope {
    bool eight_bit_mime = false;  // offered: MAIL FROM says BODY=8BITMIME for an 8-bit body
    bool seven_bit_only = false;  // the body goes quoted-printable unless it is 7-bit
    // The relay's submission: "MAIL FROM:<address>" as RFC 5321 writes it
    // (the form's server keeps the older spelling with a space).
    bool submission = false;
    bool pipelining = false;   // offered: MAIL, RCPT and DATA (or BDAT) go as one group
    bool chunking = false;     // offered: the message goes as "BDAT n LAST"
    bool reset_first = false;  // a kept connection: RSET leads the group
};

// The message of one delivery: a form's mail, composed once the server's
// extensions are known, or a message stored in the spool.
struct Transaction {
    const Mail* mail = nullptr;     // a form's mail
    std::string_view fixed_sender;  // its settings' sender, or "" for the form's FROM
    // Its Date and Message-ID, stamped when the text is made unless given.
    Stamp* stamp = nullptr;
    // A stored message: its envelope and its text.
    std::string_view sender, stored;
    const std::vector<std::string>* recipients = nullptr;
};

// The form's mail as the message text of the stamp (an empty one is stamped
// at DATA, as the message leaves). fixed_sender: the settings' sender, or ""
// for the form's FROM.
Transaction form_mail(const Mail& mail, std::string_view fixed_sender, Stamp& stamp);

// A message stored as RFC 5322 text (no dot rule, no end mark), as it was
// composed when it was first tried.
Transaction stored_mail(std::string_view sender, const std::vector<std::string>& recipients,
                        std::string_view stored);

// The transaction of the message, once the dialogue may (after HELO, or
// EHLO, TLS and the login); true when the server took the message.
bool run_transaction(Dialogue& dialogue, const Transaction& transaction, const Envelope& envelope);

// QUIT, whatever came before. A dialogue the web server gave up on then
// ends with a reset, so that the server drops whatever part of a message it
// holds instead of waiting for more.
void quit(Dialogue& dialogue);

// The report of the dialogue as it stands, its last reply the one that
// settled it (taken before QUIT).
Report report_of(const Dialogue& dialogue, bool accepted);

// Greeting, HELO, the transaction and QUIT on the dialogue's connected,
// non-blocking socket; accepted when the server took every step.
Report send_mail(Dialogue& dialogue, std::string_view requester, const Transaction& transaction);

// Connects to the form's mail server and runs the dialogue, with the
// settings' time-out and trace (and the final reply kept when they log). A
// connection failure writes its line (not_connected). Its lines and trace
// go into the page.
Report send_to_server(std::string_view server, std::string_view requester, const Settings& settings,
                      const Transaction& transaction, Page& page);
