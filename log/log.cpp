#include "log/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "form/descriptor.h"
#include "form/page.h"

namespace {

// A value as one word: control bytes, blanks and quotes would let a value
// pass for another key or line.
void append_word(std::string& line, std::string_view value) {
    // One byte in, one byte out: "a b" becomes "a_b". Bytes from 0x80 up stay, so UTF-8 text comes
    // through whole.
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        line.push_back(b <= 0x20 || b == 0x7F || c == '\'' || c == '"' ? '_' : c);
    }
}

void append_pair(std::string& line, std::string_view key, std::string_view value) {
    // An empty value leaves out its key too, so a reader of the log must not count on a key being
    // there.
    if (value.empty()) return;
    line.append(" ").append(key).append("=");
    append_word(line, value);
}

// The server's text in quotes, as msmtp writes it: its own quotes and
// control bytes replaced, its line ends made blanks.
void append_reply(std::string& line, std::string_view reply) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
    if (reply.empty()) return;
    line.append(" smtpmsg='");
    for (const char c : reply) {
        const auto b = static_cast<unsigned char>(c);
        // A quote of the server's own would end the quoted text early, so it becomes a double one.
        // A CR LF inside the reply becomes two blanks.
        line.push_back(c == '\'' ? '"' : b < 0x20 || b == 0x7F ? ' ' : c);
    }
    line.push_back('\'');
}

std::string local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) ::gmtime_r(&now, &local);
    char text[40];
    // strftime gives 0 when the text does not fit, and the buffer's contents are then unspecified;
    // the time is left empty instead.
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) ? text : "";
}

}  // namespace

void note_report(LogRecord& record, Report& report) {
    record.tls = report.tls;
    record.auth = report.login;
    record.code = report.code;
    // The text is moved out, so report.reply must not be relied on after this call.
    record.reply = std::move(report.reply);
    // A report without a size leaves the one already in the record.
    if (report.size > 0) record.size = report.size;
    record.outcome = report.delivery == Delivery::accepted ? "sent"
                     : report.temporary                    ? "failed"
                                                           : "refused";
}

bool is_good_outcome(std::string_view outcome) {
    return outcome == "sent" || outcome == "spooled" || outcome == "robot" ||
           outcome == "grant-renewed" || outcome == "webhook-sent" || outcome == "archive-erased" ||
           outcome == "archive-purged";
}

std::string log_line(const LogRecord& r) {
    std::string line;
    line.reserve(256 + r.reply.size() + r.message_id.size() + r.settings_file.size());
    line = "outcome=";
    append_word(line, r.outcome);
    append_pair(line, "error", r.error);
    append_pair(line, "captcha-errors", r.captcha_errors);
    append_pair(line, "settings", r.settings_file);
    append_pair(line, "format", r.hook_format);
    append_pair(line, "host", r.hook_host);
    append_pair(line, "status", r.hook_status);
    append_pair(line, r.relay ? "relay" : "server", r.server);
    if (!r.server.empty()) {
        line.append(r.tls ? " tls=on" : " tls=off");
        line.append(r.auth ? " auth=on" : " auth=off");
    }
    append_pair(line, "recipients", r.recipients);
    if (r.size > 0) line.append(" size=").append(std::to_string(r.size));
    append_pair(line, "message-id", r.message_id);
    append_pair(line, "queue", r.queue);
    append_pair(line, "archive", r.archive);
    if (r.removed >= 0) line.append(" removed=").append(std::to_string(r.removed));
    if (r.code > 0) line.append(" smtpstatus=").append(std::to_string(r.code));
    append_reply(line, r.reply);
    line.append(" duration=")
        .append(text::seconds_of(static_cast<unsigned long long>(std::max(r.milliseconds, 0L))));
    append_pair(line, "client", r.client);
    return line;
}

namespace {

// The process's, not a request's: the same for every request it serves.
LogListener log_listener = nullptr;
void* log_listener_state = nullptr;

}  // namespace

void listen_to_log(LogListener listener, void* state) {
    log_listener = listener;
    log_listener_state = state;
}

void write_log(std::string_view log, const LogRecord& record) {
    if (log_listener) log_listener(log_listener_state, record);
    if (log.empty()) return;
    const std::string line = log_line(record);
    if (log == "syslog") {
        ::openlog("vestrano", LOG_PID, LOG_MAIL);
        ::syslog(is_good_outcome(record.outcome) ? LOG_INFO : LOG_ERR, "%s", line.c_str());
        ::closelog();
        return;
    }
    const std::string path(log);
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!file.valid()) return;
    const std::string timed = local_time() + " " + line + "\n";
    // One write, so that lines of requests at the same moment never mix; a
    // log that cannot be written changes nothing else.
    static_cast<void>(write_all(file.fd, timed));
}
