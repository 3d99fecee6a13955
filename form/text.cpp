/*
 * Reads and formats raw bytes: numbers, UTF-8 characters, hex, joined lists, JSON depth and
 * seconds. The functions share no state, and bad input shows only in the return value: 0, false or
 * a saturated number. The readers go by the view's length, so the text needs no terminating zero.
 */
#include "form/text.h"

#include <climits>

namespace text {
namespace {

// '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return, as isspace does
// in the C locale.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

long leading_number(std::string_view s, int base) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // "0x" is a prefix only when a hex digit follows; else the '0' is the number.
    if (base == 16 && i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        digit_value(s[i + 2]) < 16)
        i += 2;
    // Accumulate as a negative number so that LONG_MIN fits.
    long value = 0;
    bool overflow = false;
    for (; i < s.size() && digit_value(s[i]) < base; ++i) {
        const int d = digit_value(s[i]);
        // Tested before multiplying, since signed overflow is undefined. With a 64-bit long in
        // base 10, -922337203685477580 still takes an 8 and gives LONG_MIN, while a 9 sets
        // overflow; later digits are then only skipped.
        if (value < (LONG_MIN + d) / base) overflow = true;
        if (!overflow) value = value * base - d;
    }
    if (overflow) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return value;
    // "9223372036854775808" reaches LONG_MIN without overflow but has no positive counterpart, so
    // it saturates here.
    return value == LONG_MIN ? LONG_MAX : -value;
}

std::size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t more = 0;
    // Only the second byte may have a narrower range: E0 80 would be overlong, ED A0 a surrogate,
    // F4 90 above U+10FFFF. The loop restores the full range after it.
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() <= more) return 0;
    for (std::size_t k = 1; k <= more; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        if (c < low || c > high) return 0;
        low = 0x80;
        high = 0xBF;
    }
    return more + 1;
}

unsigned long whole_number(std::string_view value, unsigned long most) {
    if (value.empty() || value.size() > 10) return 0;
    unsigned long n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n <= most ? n : 0;
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.append({DIGITS[b >> 4], DIGITS[b & 15]});
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const std::string& part : parts) out.append(out.empty() ? "" : between).append(part);
    return out;
}

bool json_nesting_within(std::string_view json, std::size_t most) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped byte, a quote among them
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Brackets are counted, not paired by kind, so true does not mean the text is valid
            // JSON.
            if (++depth > most) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace text

std::string text::seconds_of(unsigned long long milliseconds) {
    // Adding 1000 keeps the leading zeros: 1050 gives "1050", whose tail "050" follows "1.".
    const std::string millis = std::to_string(1000 + milliseconds % 1000);
    return std::to_string(milliseconds / 1000) + "." + millis.substr(1);
}
