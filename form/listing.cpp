#include "form/listing.h"

#include "form/decode.h"
#include "form/page.h"
#include "form/text.h"

namespace {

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
        char* const value = quitar_to(name, paso.substr(0, eq));
        const std::string_view varnombre(name, static_cast<std::size_t>(value - name));
        if (!wanted(varnombre)) continue;
        const std::string_view varvalor =
            eq == std::string_view::npos ? std::string_view{} : paso.substr(eq + 1);
        const char* const value_end = quitar_to(value, varvalor);
        emit(varnombre, std::string_view(value, static_cast<std::size_t>(value_end - value)));
    }
}

bool is_honeypot(std::string_view name, std::string_view honeypot) {
    return !honeypot.empty() && text::equals_ignore_case(name, honeypot);
}

template <typename Emit>
void each_free_field(std::string_view datos, std::string_view honeypot, Emit emit) {
    each_field(
        datos,
        [honeypot](std::string_view name) {
            return !is_control_field(name) && !is_honeypot(name, honeypot);
        },
        emit);
}

}  // namespace

void append_escaped(std::string& out, std::string_view viejo) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < viejo.size(); ++i) {
        const char c = viejo[i];
        if (c != '<' && c != '>') continue;
        out.append(viejo.data() + run, i - run).append(c == '<' ? "&lt;" : "&gt;");
        run = i + 1;
    }
    out.append(viejo.data() + run, viejo.size() - run);
}

std::string corchete(std::string_view viejo) {
    std::string nuevo;
    nuevo.reserve(viejo.size());
    append_escaped(nuevo, viejo);
    return nuevo;
}

std::string inputvariablesen(std::string_view valor, std::string_view honeypot) {
    std::string txt;
    txt.reserve(valor.size() + 64);
    each_free_field(valor, honeypot, [&txt](std::string_view name, std::string_view value) {
        txt.append(name).append(": ").append(value).push_back('\n');
    });
    return txt;
}

std::string field_listing(std::string_view valor, std::string_view honeypot) {
    std::string listing;
    listing.reserve(2 * valor.size() + 64);
    each_free_field(valor, honeypot, [&listing](std::string_view name, std::string_view value) {
        listing.append("<b>");
        append_escaped(listing, name);
        listing.append(":</b> ");
        append_escaped(listing, value);
        listing.append("<br>\n");
    });
    return listing;
}

bool honeypot_filled(std::string_view valor, std::string_view honeypot) {
    if (honeypot.empty()) return false;
    bool filled = false;
    each_field(
        valor, [honeypot](std::string_view name) { return is_honeypot(name, honeypot); },
        [&filled](std::string_view, std::string_view value) { filled = filled || !value.empty(); });
    return filled;
}

void ponedatos(std::string_view valor) {
    page_write(field_listing(valor));
}
