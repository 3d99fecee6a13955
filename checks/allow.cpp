/*
 * Matches names and recipients against ';'-separated lists and looks up aliases in a list of the
 * same shape. Both checks go through listed, which accepts everything on an empty list and
 * otherwise lets any_entry walk the entries until one matches. The alias lookup walks its list the
 * same way, then hands the matching entry's text to address_list, which splits it at commas and
 * copies each address.
 */
#include "checks/allow.h"

#include "form/text.h"
#include "mail/message.h"

namespace {

// An empty list holds every entry.
template <typename Match>
bool listed(std::string_view list, Match match) {
    // A list of separators alone, such as ";", is not empty but has no entry, so it matches
    // nothing.
    return list.empty() || any_entry(list, match);
}

}  // namespace

bool name_listed(std::string_view list, std::string_view name) {
    return listed(list,
                  [name](std::string_view entry) { return text::equals_ignore_case(entry, name); });
}

bool recipient_allowed_by(std::string_view list, std::string_view recipient) {
    if (list.empty()) return true;
    // What RCPT TO will carry is the clean value, so that is what is checked.
    const std::string address = clean(recipient);
    // A domain entry covers one plain address only: "a@x>, <b@example.com"
    // ends in "@example.com" but would reach another domain.
    const bool plain =
        address.find_first_of("<>") == std::string::npos && address.find('@') == address.rfind('@');
    return listed(list, [&address, plain](std::string_view entry) {
        if (entry.front() == '@')
            return plain && address.size() > entry.size() &&
                   text::equals_ignore_case(
                       std::string_view(address).substr(address.size() - entry.size()), entry);
        return text::equals_ignore_case(entry, address);
    });
}

std::vector<std::string> address_list(std::string_view list) {
    std::vector<std::string> addresses;
    while (!list.empty()) {
        const std::size_t end = list.find(',');
        const std::string_view address = text::trim_blanks(list.substr(0, end));
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (!address.empty()) addresses.emplace_back(address);
    }
    return addresses;
}

std::optional<std::vector<std::string>> alias_addresses(std::string_view aliases,
                                                        std::string_view key) {
    const std::string_view wanted = text::trim_blanks(key);
    std::optional<std::vector<std::string>> addresses;
    any_entry(aliases, [&](std::string_view entry) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos ||
            !text::equals_ignore_case(text::trim_blanks(entry.substr(0, colon)), wanted))
            return false;
        // The first entry for a key wins, as returning true ends the walk. "sales:" yields an
        // empty vector, unlike the nullopt of an unknown key.
        addresses = address_list(entry.substr(colon + 1));
        return true;
    });
    return addresses;
}
