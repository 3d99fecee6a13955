// The free fields of a form query (all but SERVER, FROM, TO, SUBJECT, the
// honeypot and CAPTCHA tokens), in query order: as the plain-text mail body and as the
// HTML field listing.
#pragma once

#include <string>
#include <string_view>

#include "form/fields.h"
#include "form/text.h"

// '<' and '>' become "&lt;" and "&gt;"; every other byte stays.
std::string escape_html(std::string_view text);
// The same, appended to out.
void append_escaped(std::string& out, std::string_view text);

// The fields that are no part of what the visitor wrote: the honeypot, and
// with a CAPTCHA the widgets' tokens (cf-turnstile-response,
// h-captcha-response, g-recaptcha-response, altcha), letter case aside.
struct HiddenFields {
    std::string_view honeypot;
    bool tokens = false;
};

// Whether the name is one of the CAPTCHA widgets' token fields.
bool is_token_field(std::string_view name);

// The body text: "name: value\n" for each free field: neither a control
// field nor a hidden one.
std::string body_lines(std::string_view query, const HiddenFields& hidden);

// The field listing: "<b>name:</b> value<br>\n" for each free field, escaped.
std::string field_listing(std::string_view query, const HiddenFields& hidden);

// Whether a field named like the honeypot, letter case aside, has a value
// that is not empty once decoded. Never with an empty honeypot name.
bool honeypot_filled(std::string_view query, std::string_view honeypot);

inline bool is_hidden(std::string_view name, const HiddenFields& hidden) {
    return (!hidden.honeypot.empty() && text::equals_ignore_case(name, hidden.honeypot)) ||
           (hidden.tokens && is_token_field(name));
}

// Calls emit(name, value) for each free field, in query order.
template <typename Emit>
void each_free_field(std::string_view query, const HiddenFields& hidden, Emit emit) {
    each_field(
        query,
        [&hidden](std::string_view name) {
            return !is_control_field(name) && !is_hidden(name, hidden);
        },
        emit);
}
