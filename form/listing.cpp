#include "form/listing.h"

#include "cgi/page.h"
#include "form/decode.h"
#include "form/text.h"

namespace {

bool is_control_field(std::string_view name) {
    for (std::string_view control : {"SERVER", "TO", "FROM", "SUBJECT"})
        if (text::equals_ignore_case(name, control)) return true;
    return false;
}

// Calls emit(name, value), both decoded, for each free field in query order.
// Empty pieces are no fields; a field without '=' has an empty value.
template <typename Emit>
void each_free_field(std::string_view datos, Emit emit) {
    while (!datos.empty()) {
        const std::size_t end = datos.find('&');
        const std::string_view paso = datos.substr(0, end);
        datos = end == std::string_view::npos ? std::string_view{} : datos.substr(end + 1);
        if (paso.empty()) continue;
        const std::size_t eq = paso.find('=');
        const std::string varnombre = quitar(paso.substr(0, eq));
        if (is_control_field(varnombre)) continue;
        const std::string_view varvalor =
            eq == std::string_view::npos ? std::string_view{} : paso.substr(eq + 1);
        emit(varnombre, quitar(varvalor));
    }
}

}  // namespace

std::string corchete(std::string_view viejo) {
    std::string nuevo;
    nuevo.reserve(viejo.size());
    for (char c : viejo) {
        if (c == '>')
            nuevo += "&gt;";
        else if (c == '<')
            nuevo += "&lt;";
        else
            nuevo.push_back(c);
    }
    return nuevo;
}

std::string inputvariablesen(std::string_view valor) {
    std::string txt;
    each_free_field(valor, [&txt](std::string_view name, std::string_view value) {
        txt.append(name).append(": ").append(value).push_back('\n');
    });
    return txt;
}

std::string field_listing(std::string_view valor) {
    std::string listing;
    each_free_field(valor, [&listing](std::string_view name, std::string_view value) {
        listing.append("<b>").append(corchete(name)).append(":</b> ");
        listing.append(corchete(value)).append("<br>\n");
    });
    return listing;
}

void ponedatos(std::string_view valor) {
    page_write(field_listing(valor));
}
