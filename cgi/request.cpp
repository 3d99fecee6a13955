#include "cgi/request.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "cgi/origin.h"
#include "cgi/templates.h"
#include "form/fields.h"
#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"
#include "settings.h"
#include "smtp/allow.h"
#include "smtp/connection.h"
#include "smtp/transaction.h"

namespace {

std::string signature(std::string_view between) {
    std::string s(settings::program_name);
    s.append(between).append(settings::version).append(" build ").append(settings::build);
    return s;
}

void write_header() {
    page_write("Content-type: text/html\nPragma: no-cache\n\n\n");
}

void write_banner() {
    if (settings::debug_on) page_write("<b>" + signature(" Version ") + "</b><br>\n");
}

void write_closing_comment() {
    page_write("<!-- " + signature(" ") + " -->");
}

// The directory of the file that is running, so that its templates are found
// whatever the file is called.
void enter_program_directory(const char* argv0) {
    const std::string directory = program_directory(argv0);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        // Ignored: the templates are then looked for where the web server put us.
    }
}

void deliver(const Request& request) {
    if (!server_allowed(request.servidor)) {
        page_write("Server not allowed!<br>");
        return;
    }
    const Socket socket =
        ConnectMailServerSocket(request.servidor, deadline_after(settings::timeoutserver));
    if (!socket.valid()) {
        // A web server that gave up still gets a page that ends like any other.
        if (connection_abandoned()) incluye("error.html", request.form.query);
        return;
    }
    const bool accepted = SendMail(socket.fd, request.mail);
    if (connection_abandoned()) reset_connection(socket);
    incluye(accepted ? "sent.html" : "error.html", request.form.query);
}

void look_up_fields(Request& request, char* const* envp) {
    const std::string& query = request.form.query;
    Mail& mail = request.mail;
    mail.username = requester_identity(envp);
    ControlFields fields = control_fields(query);
    request.servidor = std::move(fields.server);
    mail.dequien = std::move(fields.from);
    mail.paraquien = std::move(fields.to);
    mail.asunto = std::move(fields.subject);
    mail.texto = inputvariablesen(query);
    mail.files = std::move(request.form.files);
    // With a fixed sender FROM only fills Reply-To, which an empty one leaves out.
    if (mail.dequien.empty() && settings::sender.empty()) mail.dequien = "----";
}

// Every refusal comes before the mail; those that end in error.html list what
// the visitor typed.
void answer_form(Request& request, char* const* envp) {
    const std::string& query = request.form.query;
    // First, so that a post from a foreign page learns nothing more.
    if (!origin_allowed(envp)) {
        page_write("Referer not allowed!<br>\n");
        incluye("error.html", query);
        return;
    }
    look_up_fields(request, envp);
    if (request.mail.paraquien.empty()) {
        page_write("No recipet!<br>\n");
        incluye("error.html", query);
    } else if (!recipient_allowed(request.mail.paraquien)) {
        page_write("Recipient not allowed!<br>\n");
        incluye("error.html", query);
    } else if (honeypot_filled(query)) {
        // A robot is answered as a person would be, so it learns nothing.
        incluye("sent.html", query);
    } else {
        deliver(request);
    }
}

}  // namespace

std::string program_directory(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    std::string program = n > 0 && n < static_cast<ssize_t>(sizeof path)
                              ? std::string(path, static_cast<std::size_t>(n))
                              : std::string(argv0 ? argv0 : "");
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    program.resize(slash + 1);
    return program;
}

int run_request(const char* argv0, char* const* envp, int input_fd) {
    write_header();
    enter_program_directory(argv0);
    write_banner();
    if (const char* metodo = environment_value(envp, "REQUEST_METHOD")) {
        Request request;
        switch (read_form(metodo, envp, input_fd, settings::max_form, request.form)) {
            case FormOutcome::none:
                break;
            case FormOutcome::read:
                answer_form(request, envp);
                break;
            // Nothing of the form was read, so there is nothing to list.
            case FormOutcome::too_large:
                page_write("Form too large!<br>\n");
                incluye("error.html", "");
                break;
            case FormOutcome::unreadable:
                page_write("Form not readable!<br>\n");
                incluye("error.html", "");
                break;
        }
    }
    write_closing_comment();
    return 0;
}
