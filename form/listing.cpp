/*
 * Renders a form query as the plain-text mail body and as an HTML listing, and checks the
 * honeypot. Both renderers walk the query through each_free_field, so they show the same fields in
 * the same order; only the markup and the escaping differ. The honeypot check uses the field walk
 * directly, since each_free_field leaves that very field out.
 */
#include "form/listing.h"

#include <algorithm>
#include <iterator>

bool is_token_field(std::string_view name) {
    static constexpr std::string_view TOKENS[] = {"cf-turnstile-response", "h-captcha-response",
                                                  "g-recaptcha-response", "altcha"};
    return std::any_of(std::begin(TOKENS), std::end(TOKENS), [name](std::string_view token) {
        return text::equals_ignore_case(name, token);
    });
}

void append_escaped(std::string& out, std::string_view text) {
    // run is where the bytes not yet copied begin. For "a<b", i = 1 appends "a" and "&lt;" and
    // sets run to 2; the append after the loop adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '<' && c != '>') continue;
        out.append(text.data() + run, i - run).append(c == '<' ? "&lt;" : "&gt;");
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string escape_html(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
    return escaped;
}

std::string body_lines(std::string_view query, const HiddenFields& hidden) {
    std::string body;
    body.reserve(query.size() + 64);
    each_free_field(query, hidden, [&body](std::string_view name, std::string_view value) {
        body.append(name).append(": ").append(value).push_back('\n');
    });
    return body;
}

std::string field_listing(std::string_view query, const HiddenFields& hidden) {
    std::string listing;
    listing.reserve(2 * query.size() + 64);
    each_free_field(query, hidden, [&listing](std::string_view name, std::string_view value) {
        listing.append("<b>");
        append_escaped(listing, name);
        listing.append(":</b> ");
        append_escaped(listing, value);
        listing.append("<br>\n");
    });
    return listing;
}

bool honeypot_filled(std::string_view query, std::string_view honeypot) {
    if (honeypot.empty()) return false;
    bool filled = false;
    // The braces leave tokens false, so only the honeypot's own name matches. One non-empty value
    // is enough when the name is repeated.
    each_field(
        query, [honeypot](std::string_view name) { return is_hidden(name, {honeypot}); },
        [&filled](std::string_view, std::string_view value) { filled = filled || !value.empty(); });
    return filled;
}
