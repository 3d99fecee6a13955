/*
 * Picks the control fields out of a form query in one walk: is_control_field chooses the names,
 * the callback stores the values.
 */
#include "form/fields.h"

#include "form/text.h"

bool is_control_field(std::string_view name) {
    switch (name.size()) {
        case 2:
            return text::equals_ignore_case(name, "TO");
        case 4:
            return text::equals_ignore_case(name, "FROM");
        case 6:
            return text::equals_ignore_case(name, "SERVER");
        case 7:
            return text::equals_ignore_case(name, "SUBJECT");
        default:
            return false;
    }
}

ControlFields control_fields(std::string_view query) {
    ControlFields found;
    // Ordered by name length to match the index below: "from" gives 4 / 2 - 1 = 1.
    std::string* const slots[] = {&found.to, &found.from, &found.server, &found.subject};
    bool seen[4] = {};
    each_field(query, is_control_field, [&](std::string_view name, std::string_view value) {
        // The four names differ in length: 2, 4, 6 and 7.
        const std::size_t which = name.size() == 7 ? 3 : name.size() / 2 - 1;
        if (seen[which]) return;  // the first one counts
        // Set even for an empty value, so "to=&to=x" leaves it empty.
        seen[which] = true;
        slots[which]->assign(value);
    });
    return found;
}
