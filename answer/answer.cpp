/*
 * Turns the outcome of one request into the bytes of its answer. start_answer either sends the
 * HTML header at once or points the page's keeping at answer.kept; the refusals and conclude then
 * record how the request ended in the Answer while writing page text. finish_answer reads those
 * flags and closes the page, or builds the redirect, the kept page or the JSON from them. The
 * calls depend on that order, since a status line can only be chosen while nothing has gone out.
 * Preflights and challenges need no Answer and are written directly.
 */
#include "answer/answer.h"

#include <algorithm>
#include <string>

#include "answer/json.h"
#include "answer/templates.h"
#include "checks/origin.h"
#include "form/text.h"

namespace {

std::string signature(std::string_view between) {
    std::string s(settings::program_name);
    s.append(between).append(settings::version).append(" build ").append(settings::build);
    return s;
}

constexpr std::string_view PAGE_HEADER = "Content-type: text/html\nPragma: no-cache\n\n\n";

void write_closing_comment(Page& page) {
    page_write(page, "<!-- " + signature(" ") + " -->");
}

std::string_view status_text(int status) {
    switch (status) {
        case 200:
            return "200 OK";
        case 202:
            return "202 Accepted";
        case 204:
            return "204 No Content";
        case 303:
            return "303 See Other";
        case 400:
            return "400 Bad Request";
        case 403:
            return "403 Forbidden";
        case 413:
            return "413 Content Too Large";
        case 415:
            return "415 Unsupported Media Type";
        case 422:
            return "422 Unprocessable Content";
        case 429:
            return "429 Too Many Requests";
        case 502:
            return "502 Bad Gateway";
        case 503:
            return "503 Service Unavailable";
        case 504:
            return "504 Gateway Timeout";
        // A status without a case goes out as 500, so a Failure with a new status needs its case
        // here as well.
        default:
            return "500 Internal Server Error";
    }
}

// The request's Origin when the referers allow it (an empty list allows
// any) and it may stand in a header line; "" else.
std::string_view allowed_origin(std::optional<std::string_view> origin, const Settings& settings) {
    // Browsers send the word "null" for an origin they will not name, so it identifies no site and
    // is turned down before the list is asked.
    if (!origin || origin->empty() || *origin == "null") return {};
    const std::string_view value = *origin;
    // The value is copied into a header line, where a line feed would begin a header of its own.
    // The cast keeps bytes from 0x80 up from comparing as negative numbers where char is signed.
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (control) return {};
    return origin_listed(settings.referers, value) ? value : std::string_view{};
}

// Returns whole lines or nothing, so a caller adds one line feed to end the header in either case.
// The origin is named rather than "*", hence Vary: a cache must not hand this answer to another
// origin.
std::string cors_lines(std::optional<std::string_view> origin, const Settings& settings) {
    const std::string_view allowed = allowed_origin(origin, settings);
    if (allowed.empty()) return {};
    return "Access-Control-Allow-Origin: " + std::string(allowed) + "\nVary: Origin\n";
}

// "Required field missing: NAME, NAME!"
std::string missing_line(const std::vector<std::string_view>& missing) {
    std::string line(failure::required_missing.line);
    for (std::size_t i = 0; i < missing.size(); ++i) line.append(i ? ", " : "").append(missing[i]);
    return line + "!";
}

// The first line the mail dialogue wrote that is a failure line; the trace
// and the templates begin with '<'.
const Failure* dialogue_line(const KeptPage& kept, std::string_view& line) {
    // The line parameter is set only on a match and points into kept, so it is valid only as long
    // as those strings are.
    for (const std::string& piece : kept) {
        if (piece.empty() || piece.front() == '<') continue;
        if (const Failure* found = dialogue_failure(piece)) {
            // The failure's detail stays in: a piece "Socket error!:104" followed by its break tag
            // gives "Socket error!:104". Without the tag, find returns npos and the whole piece is
            // taken.
            line = std::string_view(piece).substr(0, piece.find("<br>"));
            return found;
        }
    }
    return nullptr;
}

// Picks the failure from the most to the least specific: the request's own refusal, then a line of
// the dialogue, then timeout or refused. Status is set on every path.
std::string json_body(const Answer& answer, int& status) {
    // Tested before sent, because a queued answer counts as sent too and would otherwise get 200
    // instead of 202.
    if (answer.queued) {
        status = 202;
        return "{\"ok\":true,\"queued\":true}";
    }
    if (answer.sent) {
        status = 200;
        return "{\"ok\":true}";
    }
    const Failure* failure = answer.failure;
    std::string_view line;
    if (!failure) failure = dialogue_line(answer.kept, line);
    if (!failure) failure = answer.timed_out ? &failure::timeout : &failure::refused;
    // Only dialogue_line fills the line; in the other cases the text comes from the failure
    // itself.
    if (line.empty()) line = failure->line;
    // Comparing addresses works because the failure constants are inline variables, one object
    // each in the whole program. A copied Failure would not be recognised.
    const std::string message =
        failure == &failure::required_missing ? missing_line(answer.missing) : std::string(line);
    status = failure->status;
    std::string body = "{\"ok\":false,\"error\":";
    append_json_string(body, failure->code);
    body += ",\"message\":";
    append_json_string(body, message);
    if (failure == &failure::required_missing) {
        body += ",\"fields\":[";
        for (std::size_t i = 0; i < answer.missing.size(); ++i) {
            if (i) body += ",";
            append_json_string(body, answer.missing[i]);
        }
        body += "]";
    }
    return body + "}";
}

// The header lines of a JSON answer, before any of its own; never cached.
std::string json_head(int status) {
    return "Status: " + std::string(status_text(status)) +
           "\nContent-Type: application/json; charset=utf-8\nCache-Control: no-store\n";
}

void write_json(const Answer& answer, const Settings& settings,
                std::optional<std::string_view> origin) {
    int status = 500;
    const std::string body = json_body(answer, status);
    std::string out = json_head(status);
    if (answer.retry_after > 0 && !answer.sent)
        out += "Retry-After: " + std::to_string(answer.retry_after) + "\n";
    // The CORS lines are empty or end in a line feed, so this one makes the empty line that ends
    // the header.
    out += cors_lines(origin, settings) + "\n";
    // The body holds no line feed: JSON strings escape theirs.
    page_write(answer.page, out + body);
}

// What a link's attribute and text may hold of the URL.
std::string escape_attribute(std::string_view url) {
    std::string out;
    for (const char c : url) {
        if (c == '&')
            out += "&amp;";
        else
            out.push_back(c);
    }
    return out;
}

void write_redirect(Page& page, std::string_view url) {
    // Only the HTML takes the escaped form; the Location line is no HTML and needs the URL with
    // its ampersands as they are.
    const std::string link = escape_attribute(url);
    page_write(page,
               "Status: 303 See Other\nLocation: " + std::string(url) +
                   "\nContent-type: text/html\nPragma: no-cache\n\n<!DOCTYPE html>\n<a href=\"" +
                   link + "\">" + link + "</a>\n");
}

}  // namespace

bool wants_json(std::string_view accept) {
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::string_view range = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
        const std::string_view type = text::trim_blanks(range.substr(0, range.find(';')));
        // "q=0" says: not this one.
        const std::size_t q = range.find("q=");
        const std::string_view weight =
            q == std::string_view::npos ? "1" : text::trim_blanks(range.substr(q + 2));
        // A weight of nothing but zeros and dots is a refusal: "0" and "0.000" are, "0.5" is not.
        // An empty weight after "q=" counts as zero too.
        const bool refused = weight.find_first_not_of("0.") == std::string_view::npos;
        if (refused) continue;
        if (text::equals_ignore_case(type, "text/html")) return false;
        if (text::equals_ignore_case(type, "application/json")) return true;
    }
    return false;
}

AnswerMode answer_mode(std::string_view accept, const Settings& settings) {
    if (wants_json(accept)) return AnswerMode::json;
    // A redirect needs its own status line, which is impossible once the page's header has gone
    // out; a spooled message needs the dialogue's lines held back until they can be dropped.
    return settings.redirect.empty() && settings.spool.empty() ? AnswerMode::page
                                                               : AnswerMode::kept_page;
}

// Must come before any other write of the answer. When the page is kept it holds a pointer into
// the Answer, which must therefore stay where it is until finish_answer clears it.
void start_answer(Answer& answer) {
    if (answer.mode == AnswerMode::page)
        page_write(answer.page, PAGE_HEADER);
    else
        answer.page.keeping = &answer.kept;
}

void write_banner(Page& page, bool debug_on) {
    if (debug_on) page_write(page, "<b>" + signature(" Version ") + "</b><br>\n");
}

void note(Answer& answer, const Failure& failure) {
    answer.failure = &failure;
    answer.record.outcome = failure.outcome;
    answer.record.error = failure.log_error.empty() ? failure.code : failure.log_error;
}

void refuse(Answer& answer, const Failure& failure, std::string_view end) {
    note(answer, failure);
    page_write(answer.page, std::string(failure.line) + std::string(end));
}

// The names are views, and json_body reads them again at the end, so the text they point into must
// live until finish_answer. The line is built from answer.missing because the parameter has been
// moved from.
void refuse_missing(Answer& answer, std::vector<std::string_view> missing) {
    note(answer, failure::required_missing);
    answer.missing = std::move(missing);
    page_write(answer.page, missing_line(answer.missing) + "<br>\n");
}

void conclude(Answer& answer, const Settings& settings, bool sent, std::string_view query) {
    // Set before the early returns, since finish_answer chooses the answer by it in those cases
    // too.
    answer.sent = sent;
    if (answer.mode == AnswerMode::json) return;
    // The redirect replaces the page.
    if (answer.mode == AnswerMode::kept_page && sent && !settings.redirect.empty()) return;
    // Remembers how many pieces came before the template, so that finish_answer can leave them
    // out.
    answer.template_start = answer.kept.size();
    include_template(answer.page, settings, sent ? "sent.html" : "error.html", query);
}

void finish_answer(const Answer& answer, const Settings& settings,
                   std::optional<std::string_view> origin) {
    if (answer.mode == AnswerMode::page) {
        write_closing_comment(answer.page);
        return;
    }
    // Without this the writes below would go back into kept instead of out. The answer is const,
    // but its page is a reference, so the page itself may still change.
    answer.page.keeping = nullptr;
    if (answer.mode == AnswerMode::json) {
        write_json(answer, settings, origin);
    } else if (answer.sent && !settings.redirect.empty()) {
        write_redirect(answer.page, settings.redirect);
    } else {
        page_write(answer.page, PAGE_HEADER);
        // A spooled message is sent for the visitor: what the dialogue met is
        // the owner's business, shown only in a debug page.
        const std::size_t from = answer.queued && !settings.debug_on ? answer.template_start : 0;
        // With three pieces of dialogue before the template, a queued message starts at piece 3
        // and shows the template alone; a debug page or an unqueued answer starts at 0.
        for (std::size_t i = from; i < answer.kept.size(); ++i)
            page_write_converted(answer.page, answer.kept[i]);
        write_closing_comment(answer.page);
    }
}

void answer_preflight(Page& page, std::optional<std::string_view> origin, const Settings& settings,
                      bool settings_good) {
    if (!settings_good) {
        page_write(page, "Status: 500 Internal Server Error\n\n");
        return;
    }
    const std::string cors = cors_lines(origin, settings);
    // Only an origin that was sent and not allowed is refused; a request without one goes on to
    // the 204, just without the allow-origin line. Vary is written here because cors_lines
    // returned nothing.
    if (origin && cors.empty()) {
        page_write(page, "Status: 403 Forbidden\nVary: Origin\n\n");
        return;
    }
    // The age is in seconds: a browser may reuse this permission for up to a day, 24 times 3600.
    page_write(page, "Status: 204 No Content\n" + cors +
                         "Access-Control-Allow-Methods: POST, GET, OPTIONS\n"
                         "Access-Control-Allow-Headers: Accept, Content-Type\n"
                         "Access-Control-Max-Age: 86400\n\n");
}

void answer_challenge(Page& page, const std::optional<std::string>& challenge,
                      std::optional<std::string_view> origin, const Settings& settings) {
    if (!challenge) {
        page_write(page, "Status: 503 Service Unavailable\nCache-Control: no-store\n\n");
        return;
    }
    // The challenge is sent unchanged as the body, so it must already be JSON text.
    page_write(page, json_head(200) + cors_lines(origin, settings) + "\n" + *challenge);
}
