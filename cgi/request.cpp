#include "cgi/request.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "cgi/allow.h"
#include "cgi/answer.h"
#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "cgi/origin.h"
#include "cgi/required.h"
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
void deliver(const Request& request, const Settings& settings, Answer& answer) {
    Delivery delivery = Delivery::not_connected;
    if (!settings.relay.empty()) {
        delivery = send_through_relay(request.mail, settings);
    } else if (!name_listed(settings.servers, request.server)) {
        refuse(answer, failure::server_not_allowed, "<br>");
        return;
    } else {
        delivery = send_to_server(request.server, request.mail, settings);
    }
    answer.timed_out = delivery == Delivery::timed_out;
    // A connection failure's line is the whole answer; a web server that gave
    // up still gets a page that ends like any other.
    if (delivery == Delivery::not_connected && !connection_abandoned()) return;
    conclude(answer, settings, delivery == Delivery::accepted, request.form.query);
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
}

// The required fields, and a required FROM that looks like an address; true
// when the form has them.
bool has_required(const Request& request, const Settings& settings, Answer& answer) {
    if (settings.required.empty()) return true;
    std::vector<std::string_view> missing = missing_fields(settings.required, request.form.query);
    if (!missing.empty()) {
        refuse_missing(answer, std::move(missing));
        return false;
    }
    if (requires_sender(settings.required) && !looks_like_address(request.mail.from)) {
        refuse(answer, failure::sender_not_valid);
        return false;
    }
    return true;
}

// Every refusal comes before the mail; those that end in error.html list what
// the visitor typed.
void answer_form(Request& request, char* const* envp, const Settings& settings, Answer& answer) {
    const std::string& query = request.form.query;
    // First, so that a post from a foreign page learns nothing more.
    if (!origin_allowed_by(settings.referers, envp)) {
        refuse(answer, failure::referer_not_allowed);
        conclude(answer, settings, false, query);
        return;
    }
    look_up_fields(request, envp, settings);
    if (request.mail.to.empty()) {
        refuse(answer, failure::no_recipient);
        conclude(answer, settings, false, query);
    } else if (!recipient_allowed_by(settings.recipients, request.mail.to)) {
        refuse(answer, failure::recipient_not_allowed);
        conclude(answer, settings, false, query);
    } else if (honeypot_filled(query, settings.honeypot)) {
        // A robot is answered as a person would be, so it learns nothing.
        conclude(answer, settings, true, query);
    } else if (!has_required(request, settings, answer)) {
        conclude(answer, settings, false, query);
    } else {
        // With a fixed sender FROM only fills Reply-To, which an empty one leaves out.
        if (request.mail.from.empty() && settings.sender.empty()) request.mail.from = "----";
        deliver(request, settings, answer);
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

void answer_outcome(FormOutcome outcome, Request& request, char* const* envp,
                    const Settings& settings, Answer& answer) {
    switch (outcome) {
        case FormOutcome::none:
            answer.failure = &failure::no_form;  // the page stays empty
            break;
        case FormOutcome::read:
            answer_form(request, envp, settings, answer);
            break;
        // Nothing of the form was read, so there is nothing to list.
        case FormOutcome::too_large:
            refuse(answer, failure::too_large);
            conclude(answer, settings, false, "");
            break;
        case FormOutcome::unreadable:
            refuse(answer, failure::unreadable);
            conclude(answer, settings, false, "");
            break;
        case FormOutcome::not_a_form:
            refuse(answer, failure::not_a_form);
            conclude(answer, settings, false, "");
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
    enter_program_directory(argv0);
    Settings settings = settings::built_in;
    std::string settings_text;  // what the settings point into
    const bool settings_good = load_request_settings(envp, settings_text, settings);
    const char* method = environment_value(envp, "REQUEST_METHOD");
    if (method && text::equals_ignore_case(method, "OPTIONS")) {
        answer_preflight(envp, settings, settings_good);
        return 0;
    }
    Answer answer;
    answer.mode = answer_mode(envp, settings);
    start_answer(answer);
    write_banner(settings.debug_on);
    if (method) {
        Request request;
        const FormOutcome outcome =
            read_form(method, envp, input_fd, settings.max_form, request.form);
        if (settings_good || outcome == FormOutcome::none) {
            answer_outcome(outcome, request, envp, settings, answer);
        } else {
            // Nothing is sent with settings the site did not mean: the visitor
            // keeps what they typed.
            refuse(answer, failure::settings_error);
            conclude(answer, settings, false,
                     outcome == FormOutcome::read ? std::string_view(request.form.query) : "");
        }
    } else {
        answer.failure = &failure::no_form;
    }
    finish_answer(answer, settings, envp);
    return 0;
}
