// The allow-lists: which mail servers and recipients a form may name.
// An empty list allows any, so a site that sets none keeps an open gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/text.h"

// Calls each(entry) for the entries of a ';'-separated list in turn, the
// blanks around each dropped and empty ones left out, until one call returns
// true; whether one did.
template <typename Each>
bool any_entry(std::string_view list, Each each) {
    while (!list.empty()) {
        const std::size_t end = list.find(';');
        // The blanks around an entry are no part of it: "a@example.com; @example.org".
        const std::string_view entry = text::trim_blanks(list.substr(0, end));
        if (!entry.empty() && each(entry)) return true;
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    return false;
}

// Whether the ';'-separated list holds the name, letter case aside (a mail
// server, a referring host). An empty list holds every name; the blanks
// around an entry are no part of it.
bool name_listed(std::string_view list, std::string_view name);
// Whether the list allows the recipient: a full address, or "@domain" for
// any address at that domain; letter case aside.
bool recipient_allowed_by(std::string_view list, std::string_view recipient);

// The addresses the aliases give the key ("key: address, address; ..."),
// letter case aside; none when the key is no alias.
std::optional<std::vector<std::string>> alias_addresses(std::string_view aliases,
                                                        std::string_view key);

// The addresses of a ','-separated list, blanks around each dropped.
std::vector<std::string> address_list(std::string_view list);
