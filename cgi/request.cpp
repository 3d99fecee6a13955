#include "cgi/request.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "cgi/allow.h"
#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "cgi/origin.h"
#include "cgi/settings_file.h"
#include "cgi/templates.h"
#include "form/fields.h"
#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"
#include "settings.h"
#include "smtp/submission.h"
#include "smtp/transaction.h"
#include "smtp/wait.h"

namespace {

std::string signature(std::string_view between) {
    std::string s(settings::program_name);
    s.append(between).append(settings::version).append(" build ").append(settings::build);
    return s;
}

void write_header() {
    page_write("Content-type: text/html\nPragma: no-cache\n\n\n");
}

void write_banner(bool debug_on) {
    if (debug_on) page_write("<b>" + signature(" Version ") + "</b><br>\n");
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

// Through the relay when the settings name one: the form's SERVER is then
// neither looked up nor checked.
void deliver(const Request& request, const Settings& settings) {
    Delivery delivery = Delivery::not_connected;
    if (!settings.relay.empty()) {
        delivery = send_through_relay(request.mail, settings);
    } else if (!name_listed(settings.servers, request.server)) {
        page_write("Server not allowed!<br>");
        return;
    } else {
        delivery = send_to_server(request.server, request.mail, settings);
    }
    // A connection failure's line is the whole answer; a web server that gave
    // up still gets a page that ends like any other.
    if (delivery == Delivery::not_connected && !connection_abandoned()) return;
    include_template(settings, delivery == Delivery::accepted ? "sent.html" : "error.html",
                     request.form.query);
}

void look_up_fields(Request& request, char* const* envp, const Settings& settings) {
    const std::string& query = request.form.query;
    Mail& mail = request.mail;
    mail.requester = requester_identity(envp);
    ControlFields fields = control_fields(query);
    request.server = std::move(fields.server);
    mail.from = std::move(fields.from);
    mail.to = std::move(fields.to);
    mail.subject = std::move(fields.subject);
    mail.body = body_lines(query, settings.honeypot);
    mail.files = std::move(request.form.files);
    // With a fixed sender FROM only fills Reply-To, which an empty one leaves out.
    if (mail.from.empty() && settings.sender.empty()) mail.from = "----";
}

// Every refusal comes before the mail; those that end in error.html list what
// the visitor typed.
void answer_form(Request& request, char* const* envp, const Settings& settings) {
    const std::string& query = request.form.query;
    // First, so that a post from a foreign page learns nothing more.
    if (!origin_allowed_by(settings.referers, envp)) {
        page_write("Referer not allowed!<br>\n");
        include_template(settings, "error.html", query);
        return;
    }
    look_up_fields(request, envp, settings);
    if (request.mail.to.empty()) {
        page_write("No recipet!<br>\n");
        include_template(settings, "error.html", query);
    } else if (!recipient_allowed_by(settings.recipients, request.mail.to)) {
        page_write("Recipient not allowed!<br>\n");
        include_template(settings, "error.html", query);
    } else if (honeypot_filled(query, settings.honeypot)) {
        // A robot is answered as a person would be, so it learns nothing.
        include_template(settings, "sent.html", query);
    } else {
        deliver(request, settings);
    }
}

// The settings file's values over the build's. A file that is wrong in any
// way leaves the build's in force and says why on standard error, which the
// web server keeps in its error log.
bool load_request_settings(char* const* envp, std::string& storage, Settings& settings) {
    const char* path = settings_path(envp);
    if (!path) return true;
    SettingLines lines{};
    const std::string problem = load_settings(path, storage, settings, lines);
    if (problem.empty()) return true;
    settings = settings::built_in;
    const std::string line = "Vestrano: settings error: " + problem + "\n";
    write_all(2, line);
    return false;
}

void answer(FormOutcome outcome, Request& request, char* const* envp, const Settings& settings) {
    switch (outcome) {
        case FormOutcome::none:
            break;
        case FormOutcome::read:
            answer_form(request, envp, settings);
            break;
        // Nothing of the form was read, so there is nothing to list.
        case FormOutcome::too_large:
            page_write("Form too large!<br>\n");
            include_template(settings, "error.html", "");
            break;
        case FormOutcome::unreadable:
            page_write("Form not readable!<br>\n");
            include_template(settings, "error.html", "");
            break;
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
    Settings settings = settings::built_in;
    std::string settings_text;  // what the settings point into
    const bool settings_good = load_request_settings(envp, settings_text, settings);
    write_banner(settings.debug_on);
    if (const char* method = environment_value(envp, "REQUEST_METHOD")) {
        Request request;
        const FormOutcome outcome =
            read_form(method, envp, input_fd, settings.max_form, request.form);
        if (settings_good || outcome == FormOutcome::none) {
            answer(outcome, request, envp, settings);
        } else {
            // Nothing is sent with settings the site did not mean: the visitor
            // keeps what they typed.
            page_write("Settings error!<br>\n");
            include_template(
                settings, "error.html",
                outcome == FormOutcome::read ? std::string_view(request.form.query) : "");
        }
    }
    write_closing_comment();
    return 0;
}
