#include "form/text.h"

#include <climits>

namespace text {
namespace {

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
        if (value < (LONG_MIN + d) / base) overflow = true;
        if (!overflow) value = value * base - d;
    }
    if (overflow) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return value;
    return value == LONG_MIN ? LONG_MAX : -value;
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

}  // namespace text
