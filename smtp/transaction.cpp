#include "smtp/transaction.h"

#include "cgi/request.h"
#include "cgi/templates.h"
#include "form/text.h"
#include "smtp/command.h"
#include "smtp/reply.h"

namespace {

// The HELO line lives in 78 bytes: "HELO ", 70 characters, CR LF and a NUL.
constexpr std::size_t HELO_IDENTITY_MAX = 70;

// Sends the command and tells whether the reply has the code the step needs.
bool step(int hSocket, std::string_view comando, long needed) {
    return reply_code(comunicalinea(hSocket, comando)) == needed;
}

// The body with each bare LF, bare CR or CR LF sent as CR LF, and one more
// '.' before every line that begins with '.'.
std::string wire_body(std::string_view texto) {
    std::string body;
    body.reserve(texto.size() + texto.size() / 8 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < texto.size(); ++i) {
        const char c = texto[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
            body += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.') body.push_back('.');
        body.push_back(c);
        line_start = false;
    }
    return body;
}

}  // namespace

std::string clean(std::string_view value) {
    std::string result;
    result.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') result.push_back(c);
    return result;
}

std::string helo_line(std::string_view username) {
    return "HELO " + clean(username).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

std::string message_text(std::string_view asunto, std::string_view paraquien,
                         std::string_view dequien, std::string_view texto) {
    std::string mensaje = "Subject: " + clean(asunto);
    mensaje += "\r\nTo: " + clean(paraquien);
    mensaje += "\r\nFrom: " + clean(dequien);
    mensaje += "\r\n\r\n" + wire_body(texto);
    mensaje += "\r\n\r\n.\r\n";
    return mensaje;
}

long reply_code(std::string_view reply) {
    return text::leading_number(reply, 10);
}

int SendMail(int hSocket, const Request& request) {
    leer(hSocket);  // the greeting: even a refusal still gets HELO
    bool nocontinuar = !step(hSocket, helo_line(request.username), 250);
    nocontinuar =
        nocontinuar || !step(hSocket, "MAIL FROM: <" + clean(request.dequien) + ">\r\n", 250);
    nocontinuar =
        nocontinuar || !step(hSocket, "RCPT TO: <" + clean(request.paraquien) + ">\r\n", 250);
    nocontinuar = nocontinuar || !step(hSocket, "DATA\r\n", 354);
    nocontinuar =
        nocontinuar ||
        !step(hSocket,
              message_text(request.asunto, request.paraquien, request.dequien, request.texto), 250);
    comunica(hSocket, "QUIT\r\n");
    incluye(nocontinuar ? "error.html" : "sent.html", request.pQuery.value_or(""));
    return 0;
}
