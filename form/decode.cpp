#include "form/decode.h"

#include "form/text.h"

std::string quitar(std::string_view viejo) {
    viejo = viejo.substr(0, viejo.find('\0'));
    std::string nuevo;
    nuevo.reserve(viejo.size());
    for (std::size_t i = 0; i < viejo.size(); ++i) {
        char c = viejo[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            const std::string_view numero = viejo.substr(i + 1, 2);
            i += numero.size();
            // The low 8 bits: "-1" gives 255.
            c = static_cast<char>(static_cast<unsigned long>(text::leading_number(numero, 16)) &
                                  0xFFu);
        }
        if (c == '\0') break;
        nuevo.push_back(c);
    }
    return nuevo;
}

std::string variable(std::string_view cadena, std::string_view vari) {
    std::string mient(cadena);
    for (char& c : mient) c = text::upper(c);
    const std::size_t cuenta = mient.find(vari);
    if (cuenta == std::string::npos) return {};
    const std::string_view piece = cadena.substr(cuenta, cadena.find('&', cuenta) - cuenta);
    return quitar(piece.substr(piece.find('=') + 1));
}
