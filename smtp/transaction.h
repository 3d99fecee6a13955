// The mail transaction with the server the form names: greeting, HELO,
// MAIL FROM, RCPT TO, DATA, the message, QUIT.
#pragma once

#include <string>
#include <string_view>

#include "mail/mail.h"
#include "settings.h"
#include "smtp/dialogue.h"

// How a delivery ended: no connection (its failure line written), a step
// refused or failed, a step whose reply did not come in time, or the
// message taken.
enum class Delivery { not_connected, refused, timed_out, accepted };

// accepted, else timed_out or refused by what the dialogue saw.
Delivery delivery_of(const Dialogue& dialogue, bool accepted);

// "HELO ", the clean identity cut to 70 characters, CR LF: at most 77.
std::string helo_line(std::string_view requester);

// What the server said it takes, for the message: 8-bit bodies, or only 7-bit.
struct Envelope {
    bool eight_bit_mime = false;  // offered: MAIL FROM says BODY=8BITMIME for an 8-bit body
    bool seven_bit_only = false;  // the body goes quoted-printable unless it is 7-bit
};

// QUIT, whatever came before. A dialogue the web server gave up on then
// ends with a reset, so that the server drops whatever part of a message it
// holds instead of waiting for more.
void quit(Dialogue& dialogue);

// MAIL FROM, RCPT TO, DATA and the message, each reply taken or the rest left
// out; true when the server accepted the message. fixed_sender: the
// settings' sender, or "" for the form's FROM.
bool send_message(Dialogue& dialogue, const Mail& mail, std::string_view fixed_sender,
                  const Envelope& envelope);

// Runs the transaction on the dialogue's connected, non-blocking socket. True
// when the server accepted every step, so that the visitor may be told "sent".
bool send_mail(Dialogue& dialogue, const Mail& mail, std::string_view fixed_sender);

// Connects to the form's mail server and runs the transaction, with the
// settings' time-out, trace and fixed sender. A connection failure writes
// its line (not_connected).
Delivery send_to_server(std::string_view server, const Mail& mail, const Settings& settings);
