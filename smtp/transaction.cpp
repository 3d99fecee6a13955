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
bool step(int hSocket, std::string_view comando, const Settings& settings, long needed,
          long also = 0) {
    const long code = reply_code(comunica(hSocket, comando, settings));
    return code == needed || (also != 0 && code == also);
}

}  // namespace

std::string helo_line(std::string_view username) {
    return "HELO " + clean(username).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

bool SendMail(int hSocket, const Mail& mail, const Settings& settings) {
    forget_replies();
    // The greeting, within the time-out of the connection: even a refusal
    // still gets HELO.
    leer(hSocket, deadline_after(settings.timeoutserver), settings.debug_on);
    const std::string sender = sender_address(settings.sender, mail.dequien);
    const Settings& s = settings;
    const bool accepted =
        step(hSocket, helo_line(mail.username), s, 250) &&
        step(hSocket, "MAIL FROM: <" + sender + ">\r\n", s, 250) &&
        // 251: "user not local; will forward", a success (RFC 5321 3.4)
        step(hSocket, "RCPT TO: <" + clean(mail.paraquien) + ">\r\n", s, 250, 251) &&
        step(hSocket, "DATA\r\n", s, 354) &&
        step(hSocket, message_text(mail, settings.sender, stamp_now()), s, 250);
    comunica(hSocket, "QUIT\r\n", settings);
    return accepted;
}
