#include "mail/base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: half the lookups of one per 6 bits.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {BASE64[i >> 6], BASE64[i & 63]};
    return pairs;
}
constexpr auto BASE64_PAIRS = base64_pairs();

// Writes the base64 of data at o, which has room for it; returns its end.
char* base64_to(char* o, std::string_view data) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* const whole = in + data.size() / 3 * 3;
    for (; in != whole; in += 3) {
        const unsigned v = static_cast<unsigned>(in[0]) << 16 | in[1] << 8 | in[2];
        std::memcpy(o, BASE64_PAIRS[v >> 12].data(), 2);
        std::memcpy(o + 2, BASE64_PAIRS[v & 0xFFF].data(), 2);
        o += 4;
    }
    const std::size_t rest = data.size() % 3;
    if (rest == 0) return o;
    const unsigned v = static_cast<unsigned>(in[0]) << 16 | (rest == 2 ? in[1] << 8 : 0);
    *o++ = BASE64[v >> 18];
    *o++ = BASE64[(v >> 12) & 63];
    *o++ = rest == 2 ? BASE64[(v >> 6) & 63] : '=';
    *o++ = '=';
    return o;
}

std::size_t base64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

}  // namespace

void append_base64(std::string& out, std::string_view data) {
    const std::size_t start = out.size();
    out.resize(start + base64_size(data.size()));
    base64_to(out.data() + start, data);
}

void append_base64_lines(std::string& out, std::string_view data) {
    // 57 bytes make one line of 76 characters.
    constexpr std::size_t LINE_BYTES = 57;
    if (data.empty()) return;
    // Sized once and written in place: a file is megabytes of it.
    const std::size_t lines = (data.size() + LINE_BYTES - 1) / LINE_BYTES;
    const std::size_t start = out.size();
    out.resize(start + base64_size(data.size()) + 2 * (lines - 1));
    char* o = out.data() + start;
    for (std::size_t i = 0; i < data.size(); i += LINE_BYTES) {
        if (i > 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
        o = base64_to(o, data.substr(i, LINE_BYTES));
    }
}
