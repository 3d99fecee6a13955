// Byte-level helpers shared by every part of the program. Text is 8-bit
// bytes: nothing here consults the locale or <cctype>, so a byte of 128 or
// above is just a byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// A byte 26 (Ctrl-Z) ends standard input or a template read as text.
inline constexpr char END_OF_TEXT = 0x1A;

// Only 'a' to 'z' have capitals here.
constexpr char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The value of a digit in bases up to 36, or 99 for any other byte.
constexpr int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The position of the first CR or LF, or npos. (find_first_of would call
// memchr once per byte.)
constexpr std::size_t find_line_end(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\r' || s[i] == '\n') return i;
    return std::string_view::npos;
}

// The text without the blanks and tabs around it.
constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The length of the valid UTF-8 character of two to four bytes at the start
// of s (no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s);

// Reads a number as strtol does: white space, one sign, in base 16 an
// optional "0x", then digits. No digits gives 0; overflow saturates.
long leading_number(std::string_view s, int base);

// A whole number of decimal digits only, from 1 to most; 0 for anything
// else (a sign, a blank, more than 10 digits).
unsigned long whole_number(std::string_view value, unsigned long most);

// Whether the JSON text nests arrays and objects at most most deep (the
// brackets in its strings aside). Read before a parse, so that what walks
// the parsed value (its dump, its comparison) never recurses further.
bool json_nesting_within(std::string_view json, std::size_t most);
// How deep any JSON the program reads may nest: its deepest (an ALTCHA
// payload, a vendor's answer) nests 3.
inline constexpr std::size_t JSON_NESTING_MOST = 16;

// Each byte as two lower-case hex digits.
std::string hex(std::string_view bytes);

// The parts one after the other, between between each two.
// Milliseconds as seconds with three decimals ("1.250"), without printf's
// floating point.
std::string seconds_of(unsigned long long milliseconds);

std::string joined(const std::vector<std::string>& parts, std::string_view between);

}  // namespace text
