#include "smtp/transaction.h"

#include "form/text.h"
#include "settings.h"
#include "smtp/command.h"
#include "smtp/message.h"
#include "smtp/reply.h"

namespace {

// The HELO line lives in 78 bytes: "HELO ", 70 characters, CR LF and a NUL.
constexpr std::size_t HELO_IDENTITY_MAX = 70;

// Sends the command and tells whether the reply has the code the step needs.
bool step(int hSocket, std::string_view comando, long needed) {
    return reply_code(comunicalinea(hSocket, comando)) == needed;
}

}  // namespace

std::string helo_line(std::string_view username) {
    return "HELO " + clean(username).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

long reply_code(std::string_view reply) {
    return text::leading_number(reply, 10);
}

bool SendMail(int hSocket, const Mail& mail) {
    leer(hSocket);  // the greeting: even a refusal still gets HELO
    const std::string sender = sender_address(settings::sender, mail.dequien);
    const bool accepted = step(hSocket, helo_line(mail.username), 250) &&
                          step(hSocket, "MAIL FROM: <" + sender + ">\r\n", 250) &&
                          step(hSocket, "RCPT TO: <" + clean(mail.paraquien) + ">\r\n", 250) &&
                          step(hSocket, "DATA\r\n", 354) &&
                          step(hSocket, message_text(mail, settings::sender, stamp_now()), 250);
    comunica(hSocket, "QUIT\r\n");
    return accepted;
}
