/*
 * Counts links and looks for blocked words in the text of a form's free fields. Both public
 * functions go over the fields with each_free_field and take each name and value as a text of its
 * own, so nothing is matched across the border between them. Link counting is one pass that jumps
 * past the prefixes it has counted, while the word search compares an entry at successive
 * positions of the text.
 */
#include "checks/content.h"

#include "checks/allow.h"
#include "form/text.h"

namespace {

// Where needle first stands in hay from at, letter case aside (needle is
// lower case); npos when nowhere.
std::size_t find_folded(std::string_view hay, std::string_view needle, std::size_t at = 0) {
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    for (std::size_t i = at; i + needle.size() <= hay.size(); ++i)
        if (text::equals_ignore_case(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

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

bool holds_any(std::string_view list, std::string_view text) {
    return any_entry(list, [text](std::string_view entry) {
        return find_folded(text, entry) != std::string_view::npos;
    });
}

}  // namespace

unsigned long count_links(std::string_view query, const HiddenFields& hidden) {
    unsigned long links = 0;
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
