// How a request is answered. As always an HTML page written as it happens;
// for a script that asks for JSON (fetch() with "Accept: application/json")
// a status and a JSON body instead; and with the redirect setting, the page
// kept until the outcome is known, so that a sent form sends the visitor on
// with 303 See Other and a failure still shows error.html.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer/failures.h"
#include "form/page.h"
#include "log/log.h"
#include "settings.h"

enum class AnswerMode { page, kept_page, json };

// Whether Accept names application/json (not at q=0) and no text/html before it.
bool wants_json(std::string_view accept);

// The answer of one request: what its page said, and how it ended.
struct Answer {
    explicit Answer(Page& of_request) : page(of_request) {}
    Page& page;
    AnswerMode mode = AnswerMode::page;
    KeptPage kept;                   // the page's writes, while they are kept
    bool sent = false;               // answered as sent (a robot too)
    bool queued = false;             // sent, into the spool: the site has the message
    std::size_t template_start = 0;  // where the template begins in kept
    // The request's own refusal, when it made one.
    const Failure* failure = nullptr;
    // The required fields missing, in the setting's order.
    std::vector<std::string_view> missing;
    bool timed_out = false;  // the mail server's reply did not come in time
    long retry_after = 0;    // seconds until the rate limit lets the client in again
    LogRecord record;        // the log's line of it, when the settings log
};

// The mode for the request: JSON when the Accept line asks for it, else a kept page when the
// settings redirect or spool (a spooled message is answered with sent.html
// alone), else the page.
AnswerMode answer_mode(std::string_view accept, const Settings& settings);

// Begins the answer: the page's header goes out at once, or the page is kept.
void start_answer(Answer& answer);

// The debug banner, when the settings say debug.
void write_banner(Page& page, bool debug_on);

// A failure that writes no line (a request without a form).
void note(Answer& answer, const Failure& failure);

// The request's own refusal: its line in the page ("<br>" and end after it).
void refuse(Answer& answer, const Failure& failure, std::string_view end = "<br>\n");
// "Required field missing: NAME, NAME!" for the missing fields.
void refuse_missing(Answer& answer, std::vector<std::string_view> missing);

// The template of the outcome, sent.html or error.html with the listing of
// the query; left out where the answer will not show it.
void conclude(Answer& answer, const Settings& settings, bool sent, std::string_view query);

// Ends the answer: the page's closing comment, or what was kept turned into
// the redirect, the page, or the JSON answer (with CORS lines for an Origin
// the referers allow).
void finish_answer(const Answer& answer, const Settings& settings,
                   std::optional<std::string_view> origin);

// The answer to an OPTIONS request (a CORS preflight): 204 with the allow
// lines for an origin the referers allow, else 403; 500 for a settings
// error.
void answer_preflight(Page& page, std::optional<std::string_view> origin, const Settings& settings,
                      bool settings_good);

// The answer to the ALTCHA widget's GET of a challenge: 200 with the JSON,
// never kept by a cache, with CORS lines for an allowed origin; 503 when no
// challenge could be made.
void answer_challenge(Page& page, const std::optional<std::string>& challenge,
                      std::optional<std::string_view> origin, const Settings& settings);
