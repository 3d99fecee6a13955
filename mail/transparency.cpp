/*
 * Converts a message between its stored form and its SMTP form; stored_text gives back exactly the
 * text that wire_text was given.
 */
#include "mail/transparency.h"

namespace {

constexpr std::string_view END_MARK = ".\r\n";

}  // namespace

std::string stored_text(std::string_view wire) {
    if (wire.size() >= END_MARK.size() && wire.substr(wire.size() - END_MARK.size()) == END_MARK)
        wire.remove_suffix(END_MARK.size());
    std::string stored;
    stored.reserve(wire.size());
    bool line_start = true;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // Skipping a dot can step past the last byte, hence the check below: "..a" yields ".a", a
        // lone "." yields nothing.
        if (line_start && wire[i] == '.') ++i;  // the dot rule's dot
        if (i == wire.size()) break;
        stored.push_back(wire[i]);
        line_start = wire[i] == '\n';
    }
    return stored;
}

std::string wire_text(std::string_view stored) {
    std::string wire;
    wire.reserve(stored.size() + stored.size() / 64 + END_MARK.size());
    bool line_start = true;
    for (const char c : stored) {
        if (line_start && c == '.') wire.push_back('.');
        wire.push_back(c);
        line_start = c == '\n';
    }
    return wire.append(END_MARK);
}
