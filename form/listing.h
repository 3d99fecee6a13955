// The free fields of a form query (all but SERVER, FROM, TO, SUBJECT and the
// honeypot), in query order: as the plain-text mail body and as the
// HTML field listing.
#pragma once

#include <string>
#include <string_view>

// '<' and '>' become "&lt;" and "&gt;"; every other byte stays.
std::string escape_html(std::string_view text);
// The same, appended to out.
void append_escaped(std::string& out, std::string_view text);

// The body text: "name: value\n" for each free field. A field named like
// the honeypot (letter case aside) is no free field.
std::string body_lines(std::string_view query, std::string_view honeypot);

// The field listing: "<b>name:</b> value<br>\n" for each free field, escaped.
std::string field_listing(std::string_view query, std::string_view honeypot);

// Whether a field named like the honeypot, letter case aside, has a value
// that is not empty once decoded. Never with an empty honeypot name.
bool honeypot_filled(std::string_view query, std::string_view honeypot);
