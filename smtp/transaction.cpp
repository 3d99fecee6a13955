#include "smtp/transaction.h"

#include "mail/message.h"
#include "smtp/command.h"
#include "smtp/connection.h"
#include "smtp/reply.h"

namespace {

// The HELO line lives in 78 bytes: "HELO ", 70 characters, CR LF and a NUL.
constexpr std::size_t HELO_IDENTITY_MAX = 70;

// Sends the command and tells whether the reply has a code the step takes.
bool step(Dialogue& dialogue, std::string_view command, long needed, long also = 0) {
    const long code = reply_code(send_command(dialogue, command));
    return code == needed || (also != 0 && code == also);
}

}  // namespace

Delivery delivery_of(const Dialogue& dialogue, bool accepted) {
    if (accepted) return Delivery::accepted;
    return dialogue.timed_out ? Delivery::timed_out : Delivery::refused;
}

void quit(Dialogue& dialogue) {
    // The outcome is settled before QUIT: a QUIT unanswered changes nothing.
    const bool timed_out = dialogue.timed_out;
    send_command(dialogue, "QUIT\r\n");
    dialogue.timed_out = timed_out;
    if (dialogue_abandoned(dialogue)) reset_connection(dialogue.channel.fd);
}

std::string helo_line(std::string_view requester) {
    return "HELO " + clean(requester).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

bool send_message(Dialogue& dialogue, const Mail& mail, std::string_view fixed_sender,
                  const Envelope& envelope) {
    const std::string sender = sender_address(fixed_sender, mail.from);
    const bool body_8bit = envelope.eight_bit_mime && body_is_8bit(mail);
    return step(dialogue, "MAIL FROM: <" + sender + (body_8bit ? "> BODY=8BITMIME\r\n" : ">\r\n"),
                250) &&
           // 251: "user not local; will forward", a success (RFC 5321 3.4)
           step(dialogue, "RCPT TO: <" + clean(mail.to) + ">\r\n", 250, 251) &&
           step(dialogue, "DATA\r\n", 354) &&
           step(dialogue, message_text(mail, fixed_sender, stamp_now(), envelope.seven_bit_only),
                250);
}

bool send_mail(Dialogue& dialogue, const Mail& mail, std::string_view fixed_sender) {
    // The greeting, within the time-out of the connection: even a refusal
    // still gets HELO.
    read_reply(dialogue, reply_deadline(dialogue));
    const bool accepted = step(dialogue, helo_line(mail.requester), 250) &&
                          send_message(dialogue, mail, fixed_sender, Envelope{});
    quit(dialogue);
    return accepted;
}

Delivery send_to_server(std::string_view server, const Mail& mail, const Settings& settings) {
    const Socket socket = connect_mail_server(server, deadline_after(settings.timeout));
    if (!socket.valid()) return Delivery::not_connected;
    Dialogue dialogue(Channel{socket.fd}, settings.timeout, settings.debug_on);
    return delivery_of(dialogue, send_mail(dialogue, mail, settings.sender));
}
