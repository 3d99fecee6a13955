/*
 * Finds which required fields a query leaves unfilled and checks the shape of a sender address.
 * missing_fields walks the required names with any_entry and asks field_filled about each, which
 * goes through the query's fields of that name. The address check stands apart and looks only at
 * the text it is given.
 */
#include "checks/required.h"

#include <algorithm>

#include "checks/allow.h"
#include "form/fields.h"
#include "form/text.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool filled(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) { return !is_blank(c); });
}

bool field_filled(std::string_view query, std::string_view name) {
    const bool control = is_control_field(name);
    bool seen = false, found = false;
    each_field(
        query, [name](std::string_view field) { return text::equals_ignore_case(field, name); },
        [&](std::string_view, std::string_view value) {
            if (control && seen) return;  // the first one is the one mailed
            seen = true;
            found = found || filled(value);
        });
    return found;
}

}  // namespace

std::vector<std::string_view> missing_fields(std::string_view required, std::string_view query) {
    std::vector<std::string_view> missing;
    any_entry(required, [&](std::string_view name) {
        // The names are views into required, which must outlive the result.
        if (!field_filled(query, name)) missing.push_back(name);
        return false;  // every name is looked at
    });
    return missing;
}

bool requires_sender(std::string_view required) {
    return any_entry(required,
                     [](std::string_view name) { return text::equals_ignore_case(name, "FROM"); });
}

bool looks_like_address(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative, hence below
    // 0x20, and be refused as a control character.
    return std::none_of(address.begin(), address.end(), [](char c) {
        return is_blank(c) || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20;
    });
}
