// Every line the page may say when a form is not sent, with what a script
// that posted the form with fetch() gets instead: a stable code and an HTTP
// status (the README's table lists them).
#pragma once

#include <string_view>

struct Failure {
    std::string_view line;  // as the page says it, before its "<br>"
    std::string_view code;  // lower-case words joined by '-'
    int status;
    std::string_view outcome;  // the log's word for it
    // The log's error, where it says more than the code; "": the code.
    std::string_view log_error = {};
};

namespace failure {

// The request's own refusals, written by the request cycle; nothing connects.
inline constexpr Failure no_recipient{"No recipet!", "no-recipient", 400, "refused"};
inline constexpr Failure unreadable{"Form not readable!", "unreadable", 400, "unreadable"};
inline constexpr Failure not_a_form{"Form not readable!", "not-a-form", 415, "unreadable"};
// A body that ended before its length.
inline constexpr Failure body_cut{"Form not readable!", "unreadable", 400, "refused", "body-cut"};
inline constexpr Failure too_large{"Form too large!", "too-large", 413, "too-large"};
inline constexpr Failure referer_not_allowed{"Referer not allowed!", "referer-not-allowed", 403,
                                             "not-allowed"};
inline constexpr Failure recipient_not_allowed{"Recipient not allowed!", "recipient-not-allowed",
                                               403, "not-allowed"};
inline constexpr Failure server_not_allowed{"Server not allowed!", "server-not-allowed", 403,
                                            "not-allowed"};
inline constexpr Failure required_missing{"Required field missing: ", "required-missing", 422,
                                          "refused"};
inline constexpr Failure sender_not_valid{"Sender not valid!", "sender-not-valid", 422, "refused"};
inline constexpr Failure settings_error{"Settings error!", "settings-error", 500, "settings-error"};
// The robot checks' refusals, none of them sent.
inline constexpr Failure too_many_links{"Too many links!", "too-many-links", 422, "refused"};
inline constexpr Failure blocked{"Message not accepted!", "blocked", 422, "refused"};
inline constexpr Failure rate_limited{"Too many forms!", "rate-limited", 429, "rate-limited"};
// The rate limit's shared store (a Redis) could not be asked: nothing sent.
inline constexpr Failure rate_limit_unavailable{"Limit not checked!", "rate-limit-unavailable", 503,
                                                "rate-limit-unavailable"};
inline constexpr Failure captcha_failed{"Captcha not solved!", "captcha-failed", 403,
                                        "captcha-failed"};
inline constexpr Failure captcha_unavailable{"Captcha not checked!", "captcha-unavailable", 503,
                                             "captcha-unavailable"};
// No form at all (a GET without a query): the HTML page is empty.
inline constexpr Failure no_form{"No form!", "no-form", 400, "refused"};

// What the mail server did, when no line of the dialogue says more.
inline constexpr Failure refused{"Mail server refused!", "refused", 502, "refused"};
inline constexpr Failure timeout{"Mail server timed out!", "timeout", 504, "failed"};

}  // namespace failure

// The failure a line of the mail dialogue's begins with ("Error connecting
// to socket!", "Socket error!:104", "TLS failed!", ...); nullptr for a line
// that is none.
const Failure* dialogue_failure(std::string_view line);
