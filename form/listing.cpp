#include "form/listing.h"

#include "form/fields.h"
#include "form/text.h"

namespace {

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
