// The allow-lists: which mail servers and recipients a form may name.
// An empty list allows any, so a site that sets none keeps an open gateway.
#pragma once

#include <string_view>

// Whether the ';'-separated list holds the name, letter case aside (a mail
// server, a referring host). An empty list holds every name; the blanks
// around an entry are no part of it.
bool name_listed(std::string_view list, std::string_view name);
// Whether the list allows the recipient: a full address, or "@domain" for
// any address at that domain; letter case aside.
bool recipient_allowed_by(std::string_view list, std::string_view recipient);
