#include "request/cycle.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <utility>

#include "answer/answer.h"
#include "answer/templates.h"
#include "archive/archive.h"
#include "archive/page.h"
#include "captcha/altcha.h"
#include "checks/allow.h"
#include "checks/origin.h"
#include "checks/required.h"
#include "form/fields.h"
#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"
#include "mail/message.h"
#include "mail/transparency.h"
#include "metrics/exposition.h"
#include "oauth/login.h"
#include "request/after_answer.h"
#include "request/form_input.h"
#include "request/rules.h"
#include "settings.h"
#include "settings/file.h"
#include "smtp/tls.h"
#include "smtp/transaction.h"
#include "smtp/wait.h"
#include "spool/spool.h"
#include "spool/webhooks.h"

namespace {

// Where the message goes, for the log.
void note_destination(const Request& request, const Settings& settings, const Stamp& stamp,
                      LogRecord& record) {
    record.relay = !settings.relay.empty();
    record.server = record.relay ? settings.relay : std::string_view(request.server);
    record.recipients = text::joined(envelope_recipients(request.mail), ",");
    record.message_id = stamp.message_id;
}

// The form's message in the folder of the spool; its name, or none (the
// log's error said) when the spool cannot take it.
std::optional<std::string> spool_form(const Request& request, const Settings& settings,
                                      const Stamp& stamp, std::string_view folder, Answer& answer) {
    const Mail& mail = request.mail;
    const std::time_t now = std::time(nullptr);
    const SpoolEnvelope envelope{settings.relay.empty() ? request.server : std::string(),
                                 sender_address(settings.sender, mail.from),
                                 envelope_recipients(mail),
                                 mail.requester,
                                 1,
                                 now,
                                 now};
    const std::string message = stored_text(message_text(mail, settings.sender, stamp));
    std::optional<std::string> name =
        spool_message(settings.spool, folder, settings.spool_max, envelope, message);
    if (!name) {
        answer.record.error = "spool-not-written";
        return std::nullopt;
    }
    answer.record.queue = *name;
    answer.record.size = message.size();
    return name;
}

// A message the server did not take waits in the spool when the reason may
// pass, and the visitor is told it is sent: the site has it. One the server
// refused is kept in failed/ for the owner, and the visitor learns as ever
// that it was not sent. True when it waits.
bool keep_in_spool(const Request& request, const Settings& settings, const Stamp& stamp,
                   const Report& report, Answer& answer) {
    if (!spool_form(request, settings, stamp, report.temporary ? SPOOL_NEW : SPOOL_FAILED, answer))
        return false;
    answer.queued = report.temporary;
    return answer.queued;
}

// The form as the webhooks' targets see it.
Submission submission_of(const Request& request, const Settings& settings, const Stamp& stamp) {
    Submission submission;
    std::string_view id = stamp.message_id;
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    submission.id = id;
    submission.to = request.mail.to;
    submission.from = request.mail.from == "----" ? "" : request.mail.from;
    submission.subject = request.mail.subject;
    submission.accepted = std::time(nullptr);
    each_free_field(request.form.query, hidden_fields(settings),
                    [&submission](std::string_view name, std::string_view value) {
                        submission.fields.emplace_back(name, value);
                    });
    for (const Upload& file : request.mail.files)
        submission.files.push_back({file.field, file.filename, file.content_type, file.data.size(),
                                    sha256_hex(file.data)});
    return submission;
}

// Each accepted form's deliveries to the webhooks, safe in the spool, and
// the form in the archive with how its mail went, before the visitor is
// answered; one that cannot be written is in the log, and the form,
// delivered, is still sent.
void keep_accepted_form(Request& request, const Settings& settings, const Stamp& stamp,
                        const KeptDelivery& mail, const Gateway& gateway, Answer& answer) {
    const RequestEnvironment& environment = gateway.environment;
    const bool hooks = !settings.webhooks.empty();
    if (!hooks && !archiving(settings)) return;
    const Stamp stamped = stamp.message_id.empty() ? stamp_now() : stamp;
    const Submission submission = submission_of(request, settings, stamped);
    std::vector<KeptDelivery> deliveries{mail};
    if (hooks) {
        if (!queue_webhooks(settings, submission, deliveries))
            answer.record.error = "webhook-not-written";
        request.hooks = true;
    }
    const char* settings_file = environment.settings_file;
    if (!archive_form(settings,
                      {submission, request.mail.files, settings_file ? settings_file : "",
                       environment.client.value_or(""), std::move(deliveries)},
                      gateway.archive))
        answer.record.archive = "failed";
}

// With deliver after-answer the message is safe in the spool before the
// visitor is told it is sent, and goes out once the answer is complete;
// false when the spool cannot take it, and it goes out now instead.
bool queue_for_delivery(Request& request, const Settings& settings, const Gateway& gateway,
                        Answer& answer) {
    const Stamp stamp = stamp_now();
    const std::optional<std::string> name = spool_form(request, settings, stamp, SPOOL_NEW, answer);
    if (!name) return false;
    request.queued = *name;
    answer.queued = true;
    answer.record.outcome = "queued";
    if (!settings.log.empty()) note_destination(request, settings, stamp, answer.record);
    keep_accepted_form(request, settings, stamp, mail_delivery("queued", ""), gateway, answer);
    conclude(answer, settings, true, request.form.query);
    return true;
}

// Through the relay when the settings name one: the form's SERVER is then
// neither looked up nor checked.
void deliver(Request& request, const Settings& settings, Answer& answer, const Gateway& gateway) {
    Page& page = answer.page;
    const bool relay = !settings.relay.empty();
    if (!relay && !name_listed(settings.servers, request.server)) {
        refuse(answer, failure::server_not_allowed, "<br>");
        return;
    }
    if (settings.deliver == "after-answer" &&
        queue_for_delivery(request, settings, gateway, answer))
        return;
    Stamp stamp;  // made as the message leaves, as late as it can be
    const Transaction transaction = form_mail(request.mail, settings.sender, stamp);
    const Deadline asked = deadline_after(0);
    Report report =
        relay ? send_to_relay(settings, transaction, page, gateway.tls, gateway.tokens,
                              gateway.relays, gateway.redis)
              : send_to_server(request.server, request.mail.requester, settings, transaction, page);
    answer.record.relay_milliseconds = static_cast<long>(deadline_after(0) - asked);
    // A message that never reached DATA is stamped now, if the spool or the
    // log needs it.
    const bool needed =
        !settings.log.empty() || (!settings.spool.empty() && report.delivery != Delivery::accepted);
    if (stamp.message_id.empty() && needed) stamp = stamp_now();
    // Before the log takes the reply; a message kept for later is queued.
    const KeptDelivery mail =
        mail_delivery(report.delivery == Delivery::accepted ? "sent" : "queued", report.reply);
    if (!settings.log.empty()) {
        note_destination(request, settings, stamp, answer.record);
        note_report(answer.record, report);
    }
    answer.timed_out = report.delivery == Delivery::timed_out;
    bool sent = report.delivery == Delivery::accepted;
    // A web server that gave up has no visitor left to tell.
    if (!sent && !settings.spool.empty() && !connection_abandoned(page.hangup)) {
        sent = keep_in_spool(request, settings, stamp, report, answer);
        if (sent) answer.record.outcome = "spooled";
    }
    // A connection failure's line is the whole answer; a web server that gave
    // up still gets a page that ends like any other.
    if (report.delivery == Delivery::not_connected && !sent && !connection_abandoned(page.hangup))
        return;
    if (sent) keep_accepted_form(request, settings, stamp, mail, gateway, answer);
    conclude(answer, settings, sent, request.form.query);
}

void look_up_fields(Request& request, const RequestEnvironment& environment,
                    const Settings& settings) {
    const std::string& query = request.form.query;
    Mail& mail = request.mail;
    mail.requester = requester_identity(environment);
    ControlFields fields = control_fields(query);
    request.server = std::move(fields.server);
    mail.from = std::move(fields.from);
    mail.to = std::move(fields.to);
    mail.subject = std::move(fields.subject);
    mail.body = body_lines(query, hidden_fields(settings));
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
void answer_form(Request& request, const Gateway& gateway, const Settings& settings,
                 Answer& answer) {
    const RequestEnvironment& environment = gateway.environment;
    const std::string& query = request.form.query;
    // First, so that a post from a foreign page learns nothing more.
    if (!origin_allowed_by(settings.referers, environment.origin, environment.referer)) {
        refuse(answer, failure::referer_not_allowed);
        conclude(answer, settings, false, query);
        return;
    }
    look_up_fields(request, environment, settings);
    if (request.mail.to.empty() || !address_mail(request.mail, settings)) {
        refuse(answer,
               request.mail.to.empty() ? failure::no_recipient : failure::recipient_not_allowed);
        conclude(answer, settings, false, query);
        return;
    }
    if (honeypot_filled(query, settings.honeypot)) {
        // A robot is answered as a person would be, so it learns nothing.
        answer.record.outcome = "robot";
        conclude(answer, settings, true, query);
        return;
    }
    // Cheapest first: the rate limit before the content rules and a vendor's
    // call; its count is taken back unless the form is accepted for delivery.
    std::time_t counted_at = 0;
    if (!has_required(request, settings, answer) ||
        !within_rate_limit(gateway, settings, answer, counted_at) ||
        !content_allowed(request, settings, answer) ||
        !captcha_solved(request, gateway, settings, answer)) {
        conclude(answer, settings, false, query);
    } else {
        // With a fixed sender FROM only fills Reply-To, which an empty one leaves out.
        if (request.mail.from.empty() && settings.sender.empty()) request.mail.from = "----";
        deliver(request, settings, answer, gateway);
    }
    if (!answer.sent) not_counted(gateway, settings, counted_at);
}

// The owner's page of the archive; a POST's form (an erasure) is read
// only for a viewer.
void answer_owner_page(Gateway& gateway, const Settings& settings) {
    const RequestEnvironment& environment = gateway.environment;
    const std::string_view method = environment.method.value_or("");
    const bool post = text::equals_ignore_case(method, "POST");
    Form form;
    if (post && is_archive_viewer(settings.archive_viewers, environment.user))
        static_cast<void>(read_form(environment, gateway.body, settings.max_form, form));
    const char* settings_file = environment.settings_file;
    answer_archive_page(gateway.page, settings,
                        {method, environment.query.value_or(""),
                         post ? std::string_view(form.query) : std::string_view(), environment.user,
                         settings_file ? settings_file : "", environment.accept_language});
}

// The settings file's values over the build's. A file that is wrong in any
// way leaves the build's in force and says why in the web server's error log
// (through a CGI's standard error, or FCGI_STDERR).
bool load_request_settings(Gateway& gateway, std::string& storage, Settings& settings) {
    const char* path = gateway.environment.settings_file;
    if (!path) return true;
    SettingLines lines{};
    const std::string problem = load_settings(path, storage, settings, lines);
    if (problem.empty()) return true;
    // The log the file named before its error still hears of it.
    const std::string_view log = settings.log;
    settings = settings::built_in;
    settings.log = log;
    const std::string line = "Vestrano: settings error: " + problem + "\n";
    page_error(gateway.page, line);
    return false;
}

void log_request(Answer& answer, const Settings& settings, const RequestEnvironment& environment,
                 Deadline started) {
    LogRecord& record = answer.record;
    if (record.outcome.empty()) record.outcome = answer.sent ? "sent" : "refused";
    const char* path = environment.settings_file;
    record.settings_file = path ? path : "";
    record.client = environment.client.value_or("");
    record.milliseconds = static_cast<long>(deadline_after(0) - started);
    write_log(settings.log, record);
}

// The refusal of a form that could not be read.
const Failure& unread_form(FormOutcome outcome) {
    switch (outcome) {
        case FormOutcome::too_large:
            return failure::too_large;
        case FormOutcome::cut:
            return failure::body_cut;
        case FormOutcome::not_a_form:
            return failure::not_a_form;
        default:
            return failure::unreadable;
    }
}

void answer_outcome(FormOutcome outcome, Request& request, const Gateway& gateway,
                    const Settings& settings, Answer& answer) {
    switch (outcome) {
        case FormOutcome::none:
            note(answer, failure::no_form);  // the page stays empty
            break;
        case FormOutcome::read:
            answer_form(request, gateway, settings, answer);
            break;
        // Nothing of the form was read, so there is nothing to list.
        case FormOutcome::too_large:
        case FormOutcome::unreadable:
        case FormOutcome::cut:
        case FormOutcome::not_a_form:
            refuse(answer, unread_form(outcome));
            conclude(answer, settings, false, "");
            break;
    }
}

}  // namespace

void enter_program_directory(const char* argv0) {
    const std::string directory = program_directory(argv0);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        // Ignored: the templates are then looked for where the web server put us.
    }
}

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

int run_request(const char* argv0, Gateway& gateway) {
    const Deadline started = deadline_after(0);
    if (!gateway.in_program_directory) enter_program_directory(argv0);
    const RequestEnvironment& environment = gateway.environment;
    Settings settings = settings::built_in;
    std::string settings_text;  // what the settings point into
    const bool settings_good = load_request_settings(gateway, settings_text, settings);
    const std::optional<std::string_view> method = environment.method;
    // Only a pool has counters to show; a CGI's path is a form's, as ever.
    if (gateway.metrics && environment.path_info == "/metrics") {
        answer_metrics(gateway.page, *gateway.metrics, settings,
                       state_store(settings, gateway.redis), environment.client.value_or(""));
        return 0;
    }
    if (method && text::equals_ignore_case(*method, "OPTIONS")) {
        answer_preflight(gateway.page, environment.origin, settings, settings_good);
        return 0;
    }
    // With no viewers the path is a form's, as ever.
    if (!settings.archive_viewers.empty() && is_archive_page(environment.path_info)) {
        answer_owner_page(gateway, settings);
        return 0;
    }
    // The ALTCHA widget's challenge, from this program's own URL.
    if (settings.captcha == "altcha" && method && text::equals_ignore_case(*method, "GET") &&
        environment.path_info == "/altcha") {
        answer_challenge(gateway.page,
                         altcha_challenge(settings.captcha_secret, std::time(nullptr)),
                         environment.origin, settings);
        return 0;
    }
    Answer answer(gateway.page);
    answer.mode = answer_mode(environment.accept, settings);
    start_answer(answer);
    write_banner(gateway.page, settings.debug_on);
    std::string queued;  // the spooled message to deliver once answered
    bool hooks = false;  // and the webhooks' deliveries
    if (method) {
        Request request;
        const FormOutcome outcome =
            read_form(environment, gateway.body, settings.max_form, request.form);
        if (settings_good || outcome == FormOutcome::none) {
            answer_outcome(outcome, request, gateway, settings, answer);
            queued = std::move(request.queued);
            hooks = request.hooks;
        } else {
            // Nothing is sent with settings the site did not mean: the visitor
            // keeps what they typed.
            refuse(answer, failure::settings_error);
            conclude(answer, settings, false,
                     outcome == FormOutcome::read ? std::string_view(request.form.query) : "");
        }
    } else {
        note(answer, failure::no_form);
    }
    finish_answer(answer, settings, environment.origin);
    // Also without a log in a pool, whose counters hear of every record.
    if (!settings.log.empty() || gateway.metrics)
        log_request(answer, settings, environment, started);
    if (!queued.empty() || hooks)
        deliver_after_answer(gateway.sender, environment.settings_file, settings, queued);
    return 0;
}
