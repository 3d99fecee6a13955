// Response templates: "sent.html" and "error.html" beside the executable.
// Each "$DATASENT$" line is replaced by the field listing of the form.
#pragma once

#include <string>
#include <string_view>

#include "form/listing.h"
#include "form/page.h"
#include "settings.h"

// Template text as read: CRs dropped, a byte 0x1A ends it.
std::string read_as_text(std::string raw);

// The page bytes of a template read as text: the nine-blank line, then each
// piece of at most 255 characters copied, or, for a marker piece, replaced
// by the field listing of the query; line ends as the page writer sends them.
std::string template_page(std::string_view contents, std::string_view query,
                          const HiddenFields& hidden);

// The fields the settings keep out of the listing and the mail.
HiddenFields hidden_fields(const Settings& settings);

// Writes the named template, from the settings' templates directory or else
// the working one, into the page; or the open-failure line.
void include_template(Page& page, const Settings& settings, const char* name,
                      std::string_view query);
