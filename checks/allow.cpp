#include "checks/allow.h"

#include "form/text.h"
#include "mail/message.h"

namespace {

// An empty list holds every entry.
template <typename Match>
bool listed(std::string_view list, Match match) {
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
