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
void each_field(std::string_view datos, Wanted wanted, Emit emit) {
    // One field's decoded name and value, side by side: never longer than
    // the field, so never longer than the query.
    std::string decoded(datos.size(), '\0');
    char* const name = decoded.data();
    while (!datos.empty()) {
        const std::size_t end = datos.find('&');
        const std::string_view paso = datos.substr(0, end);
        datos = end == std::string_view::npos ? std::string_view{} : datos.substr(end + 1);
        if (paso.empty()) continue;
        const std::size_t eq = paso.find('=');
        const std::string_view raw_name = paso.substr(0, eq);
        // Most names are plain words, already their own decoding.
        char* value = name;
        std::string_view varnombre = raw_name;
        if (std::any_of(raw_name.begin(), raw_name.end(),
                        [](char c) { return c == '%' || c == '+'; })) {
            value = quitar_to(name, raw_name);
            varnombre = std::string_view(name, static_cast<std::size_t>(value - name));
        }
        if (!wanted(varnombre)) continue;
        const std::string_view varvalor =
            eq == std::string_view::npos ? std::string_view{} : paso.substr(eq + 1);
        const char* const value_end = quitar_to(value, varvalor);
        emit(varnombre, std::string_view(value, static_cast<std::size_t>(value_end - value)));
    }
}
