/*
 * Writes a value as a quoted JSON string, taking one byte or one whole UTF-8 sequence per step.
 */
#include "answer/json.h"

#include "form/text.h"

void append_json_string(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    while (!value.empty()) {
        const auto b = static_cast<unsigned char>(value[0]);
        std::size_t taken = 1;
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(value[0]);
        } else if (b == '\n') {
            out.append("\\n");
        } else if (b == '\r') {
            out.append("\\r");
        } else if (b == '\t') {
            out.append("\\t");
        } else if (b < 0x20) {
            // The two hex digits are the byte's halves: 0x1F ends in "1f".
            out.append("\\u00").push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        } else if (b < 0x80) {
            out.push_back(value[0]);
        } else if ((taken = text::utf8_sequence(value)) > 0) {
            out.append(value.substr(0, taken));
        } else {
            // The failed test above left taken at 0; without this reset the loop would never
            // advance past the bad byte.
            taken = 1;
            out.append("\xEF\xBF\xBD");  // U+FFFD
        }
        value.remove_prefix(taken);
    }
    out.push_back('"');
}
