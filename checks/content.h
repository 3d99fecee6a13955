// What the visitor wrote, as the owner's rules allow it: how many links the
// free fields hold, and words the owner will not take.
#pragma once

#include <string_view>

#include "form/listing.h"

// The links in the free fields' names and values together: each "http://",
// "https://" or "www." (letter case aside), a "www." right after "://"
// counted with its scheme.
unsigned long count_links(std::string_view query, const HiddenFields& hidden);

// Whether a free field or the subject holds one of the ';'-separated words
// or phrases of the list, letter case aside.
bool holds_blocked(std::string_view list, std::string_view query, const HiddenFields& hidden,
                   std::string_view subject);
