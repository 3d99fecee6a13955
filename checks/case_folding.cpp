#include "checks/case_folding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "form/text.h"

namespace {

struct Folding {
    std::uint32_t from, to;
};

constexpr Folding FOLDINGS[] = {
#include "checks/case_folding_table.inc"
};

std::uint32_t folded(std::uint32_t c) {
    const auto* const found =
        std::lower_bound(std::begin(FOLDINGS), std::end(FOLDINGS), c,
                         [](const Folding& f, std::uint32_t code) { return f.from < code; });
    return found != std::end(FOLDINGS) && found->from == c ? found->to : c;
}

std::uint32_t decoded(std::string_view sequence) {
    static constexpr unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t c = static_cast<unsigned char>(sequence[0]) & LEAD_BITS[sequence.size()];
    for (std::size_t i = 1; i < sequence.size(); ++i)
        c = c << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return c;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string case_folded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80 ? 1 : text::utf8_sequence(text.substr(i));
        if (length <= 1) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : text[i]);
            ++i;
            continue;
        }
        append_utf8(out, folded(decoded(text.substr(i, length))));
        i += length;
    }
    return out;
}
