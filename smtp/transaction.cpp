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

void append_clean(std::string& out, std::string_view value) {
    for (std::size_t cut; (cut = text::find_line_end(value)) != std::string_view::npos;) {
        out.append(value.data(), cut);
        value.remove_prefix(cut + 1);
    }
    out.append(value);
}

// Appends the body with each bare LF, bare CR or CR LF sent as CR LF, and
// one more '.' before every line that begins with '.'.
void append_wire_body(std::string& out, std::string_view texto) {
    while (!texto.empty()) {  // each pass begins a line
        if (texto.front() == '.') out.push_back('.');
        const std::size_t end = text::find_line_end(texto);
        if (end == std::string_view::npos) {
            out.append(texto);
            return;
        }
        out.append(texto.data(), end).append("\r\n");
        const bool crlf = texto[end] == '\r' && end + 1 < texto.size() && texto[end + 1] == '\n';
        texto.remove_prefix(end + (crlf ? 2 : 1));
    }
}

}  // namespace

std::string clean(std::string_view value) {
    std::string result;
    append_clean(result, value);
    return result;
}

std::string helo_line(std::string_view username) {
    return "HELO " + clean(username).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

std::string message_text(std::string_view asunto, std::string_view paraquien,
                         std::string_view dequien, std::string_view texto) {
    std::string mensaje;
    mensaje.reserve(64 + asunto.size() + paraquien.size() + dequien.size() + 2 * texto.size());
    append_clean(mensaje.append("Subject: "), asunto);
    append_clean(mensaje.append("\r\nTo: "), paraquien);
    append_clean(mensaje.append("\r\nFrom: "), dequien);
    append_wire_body(mensaje.append("\r\n\r\n"), texto);
    mensaje.append("\r\n\r\n.\r\n");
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
