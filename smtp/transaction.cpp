#include "smtp/transaction.h"

#include "form/text.h"
#include "settings.h"
#include "smtp/command.h"
#include "smtp/message.h"
#include "smtp/reply.h"

namespace {

// The HELO line lives in 78 bytes: "HELO ", 70 characters, CR LF and a NUL.
constexpr std::size_t HELO_IDENTITY_MAX = 70;

// Sends the command and tells whether the reply has a code the step takes.
bool step(const Channel& channel, std::string_view comando, const Settings& settings, long needed,
          long also = 0) {
    const long code = reply_code(comunica(channel, comando, settings));
    return code == needed || (also != 0 && code == also);
}

}  // namespace

std::string helo_line(std::string_view username) {
    return "HELO " + clean(username).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

bool send_message(const Channel& channel, const Mail& mail, const Settings& settings,
                  const Envelope& envelope) {
    const std::string sender = sender_address(settings.sender, mail.dequien);
    const bool body_8bit = envelope.eight_bit_mime && body_is_8bit(mail);
    const Settings& s = settings;
    return step(channel, "MAIL FROM: <" + sender + (body_8bit ? "> BODY=8BITMIME\r\n" : ">\r\n"), s,
                250) &&
           // 251: "user not local; will forward", a success (RFC 5321 3.4)
           step(channel, "RCPT TO: <" + clean(mail.paraquien) + ">\r\n", s, 250, 251) &&
           step(channel, "DATA\r\n", s, 354) &&
           step(channel, message_text(mail, settings.sender, stamp_now(), envelope.seven_bit_only),
                s, 250);
}

bool SendMail(const Channel& channel, const Mail& mail, const Settings& settings) {
    forget_replies();
    // The greeting, within the time-out of the connection: even a refusal
    // still gets HELO.
    leer(channel, deadline_after(settings.timeoutserver), settings.debug_on);
    const bool accepted = step(channel, helo_line(mail.username), settings, 250) &&
                          send_message(channel, mail, settings, Envelope{});
    comunica(channel, "QUIT\r\n", settings);
    return accepted;
}
