#include "checks/content.h"

#include "checks/allow.h"
#include "checks/case_folding.h"
#include "form/text.h"

namespace {

unsigned long links_in(std::string_view text) {
    unsigned long links = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (text::equals_ignore_case(rest.substr(0, 7), "http://") ||
            text::equals_ignore_case(rest.substr(0, 8), "https://")) {
            ++links;
            i = text.find("//", i) + 1;
            if (text::equals_ignore_case(text.substr(i + 1, 4), "www.")) i += 4;
        } else if (text::equals_ignore_case(rest.substr(0, 4), "www.")) {
            ++links;
            i += 3;
        }
    }
    return links;
}

// Letter case aside in every script: both sides case-folded.
bool holds_any(std::string_view list, std::string_view text) {
    const std::string hay = case_folded(text);
    return any_entry(list, [&hay](std::string_view entry) {
        const std::string needle = case_folded(entry);
        return !needle.empty() && hay.find(needle) != std::string::npos;
    });
}

}  // namespace

unsigned long count_links(std::string_view query, const HiddenFields& hidden,
                          std::string_view subject, std::string_view from) {
    unsigned long links = links_in(subject) + links_in(from);
    each_free_field(query, hidden, [&links](std::string_view name, std::string_view value) {
        links += links_in(name) + links_in(value);
    });
    return links;
}

bool holds_blocked(std::string_view list, std::string_view query, const HiddenFields& hidden,
                   std::string_view subject) {
    if (list.empty()) return false;
    bool found = holds_any(list, subject);
    each_free_field(query, hidden, [&](std::string_view name, std::string_view value) {
        found = found || holds_any(list, name) || holds_any(list, value);
    });
    return found;
}
