/*
 * Decodes urlencoded text in one pass: the string version makes room for the longest result, has
 * the pointer version fill it, then trims it.
 */
#include "form/decode.h"

#include "form/text.h"

std::string url_decode(std::string_view encoded) {
    // The pointer version expects no NUL in its input.
    encoded = encoded.substr(0, encoded.find('\0'));
    std::string decoded(encoded.size(), '\0');
    decoded.resize(
        static_cast<std::size_t>(url_decode_to(decoded.data(), encoded) - decoded.data()));
    return decoded;
}

char* url_decode_to(char* out, std::string_view encoded) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            const std::string_view digits = encoded.substr(i + 1, 2);
            i += digits.size();
            // With fewer than two characters left, 99 forces the general reader; "%41" takes the
            // short way: 4 * 16 + 1 = 65, 'A'.
            const int high = digits.size() == 2 ? text::digit_value(digits[0]) : 99;
            const int low = high < 16 ? text::digit_value(digits[1]) : 99;
            if (low < 16)  // the usual escape, without the general reader
                c = static_cast<char>(high * 16 + low);
            else  // the low 8 bits of what strtol reads: "-1" gives 255
                c = static_cast<char>(static_cast<unsigned long>(text::leading_number(digits, 16)) &
                                      0xFFu);
        }
        if (c == '\0') break;
        *out++ = c;
    }
    return out;
}
