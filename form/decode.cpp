#include "form/decode.h"

#include "form/text.h"

std::string quitar(std::string_view viejo) {
    viejo = viejo.substr(0, viejo.find('\0'));
    std::string nuevo(viejo.size(), '\0');
    nuevo.resize(static_cast<std::size_t>(quitar_to(nuevo.data(), viejo) - nuevo.data()));
    return nuevo;
}

char* quitar_to(char* out, std::string_view viejo) {
    for (std::size_t i = 0; i < viejo.size(); ++i) {
        char c = viejo[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            const std::string_view numero = viejo.substr(i + 1, 2);
            i += numero.size();
            const int high = numero.size() == 2 ? text::digit_value(numero[0]) : 99;
            const int low = high < 16 ? text::digit_value(numero[1]) : 99;
            if (low < 16)  // the usual escape, without the general reader
                c = static_cast<char>(high * 16 + low);
            else  // the low 8 bits of what strtol reads: "-1" gives 255
                c = static_cast<char>(static_cast<unsigned long>(text::leading_number(numero, 16)) &
                                      0xFFu);
        }
        if (c == '\0') break;
        *out++ = c;
    }
    return out;
}
