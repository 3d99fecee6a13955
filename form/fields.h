// The fields of a form query, in query order: the walk over them and the
// four control fields, found by their whole decoded names.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "form/decode.h"

// SERVER, FROM, TO or SUBJECT, letter case aside.
bool is_control_field(std::string_view name);

// The values of the control fields: each the first field whose whole decoded
// name is that field's, letter case aside; "" when there is none.
struct ControlFields {
    std::string server, from, to, subject;
};
ControlFields control_fields(std::string_view query);

// Calls emit(name, value), both decoded, for each field whose decoded name
// wanted(name) accepts, in query order. Empty pieces are no fields; a field
// without '=' has an empty value.
template <typename Wanted, typename Emit>
void each_field(std::string_view query, Wanted wanted, Emit emit) {
    // One field's decoded name and value, side by side: never longer than
    // the field, so never longer than the query.
    std::string decoded(query.size(), '\0');
    char* const room = decoded.data();
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view field = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        const std::string_view raw_name = field.substr(0, eq);
        // Most names are plain words, already their own decoding.
        char* value = room;
        std::string_view name = raw_name;
        if (std::any_of(raw_name.begin(), raw_name.end(),
                        [](char c) { return c == '%' || c == '+'; })) {
            value = url_decode_to(room, raw_name);
            name = std::string_view(room, static_cast<std::size_t>(value - room));
        }
        if (!wanted(name)) continue;
        const std::string_view raw_value =
            eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
        const char* const value_end = url_decode_to(value, raw_value);
        emit(name, std::string_view(value, static_cast<std::size_t>(value_end - value)));
    }
}
