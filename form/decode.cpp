#include "form/decode.h"

#include "form/text.h"

namespace {

// Where the key (in capitals) first stands in the text, 'a' to 'z' counting
// as their capitals; as a search in a capitalised copy would find it.
std::size_t find_capitalised(std::string_view haystack, std::string_view key) {
    if (key.empty() || key.size() > haystack.size()) return std::string_view::npos;
    const auto matches_at = [&](std::size_t i) {
        for (std::size_t k = 0; k < key.size(); ++k)
            if (text::upper(haystack[i + k]) != key[k]) return false;
        return true;
    };
    const char last = key.back();
    if (text::upper(last) == last && (last < 'A' || last > 'Z')) {
        // The key ends in a byte without a small letter ('=' in our keys):
        // every place it stands ends at one of those bytes, found by memchr.
        for (std::size_t end = haystack.find(last, key.size() - 1); end != std::string_view::npos;
             end = haystack.find(last, end + 1))
            if (matches_at(end + 1 - key.size())) return end + 1 - key.size();
        return std::string_view::npos;
    }
    for (std::size_t i = 0; i + key.size() <= haystack.size(); ++i)
        if (matches_at(i)) return i;
    return std::string_view::npos;
}

}  // namespace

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

std::string variable(std::string_view cadena, std::string_view vari) {
    const std::size_t cuenta = find_capitalised(cadena, vari);
    if (cuenta == std::string_view::npos) return {};
    const std::string_view piece = cadena.substr(cuenta, cadena.find('&', cuenta) - cuenta);
    return quitar(piece.substr(piece.find('=') + 1));
}
