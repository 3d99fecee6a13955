// What the visitor wrote, as the owner's rules allow it: how many links the
// free fields hold, and words the owner will not take.
#pragma once

#include <string_view>

#include "form/listing.h"

// The links of every field the mail carries: the free fields' names and
// values, the subject and the sender's address together; each "http://",
// "https://" or "www." (letter case aside), a "www." right after "://"
// counted with its scheme.
unsigned long count_links(std::string_view query, const HiddenFields& hidden,
                          std::string_view subject, std::string_view from);

// Whether a free field or the subject holds one of the ';'-separated words
// or phrases of the list, letter case aside in any script (Unicode's simple
// case folding).
bool holds_blocked(std::string_view list, std::string_view query, const HiddenFields& hidden,
                   std::string_view subject);
