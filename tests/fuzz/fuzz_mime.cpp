// The body's labels and quoted-printable lines over arbitrary bytes: every
// encoded line fits in 76 characters (77 with the dot rule's dot), holds only
// printable ASCII, and decodes back to the body with CR LF line ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/mime.h"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string_view charset = body_charset(body);
    if (charset != "us-ascii" && charset != "UTF-8" && charset != "windows-1252") std::abort();
    static_cast<void>(transfer_encoding(body));

    std::string out;
    append_quoted_printable(out, body);
    std::string wire;  // the body as append_wire_body sends it, to compare with
    append_wire_body(wire, body);
    std::string decoded;
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find("\r\n", start);
        const bool last = end == std::string::npos;
        if (last) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 2;
        if (line.size() > 77 || (line.size() == 77 && line[0] != '.')) std::abort();
        if (!line.empty() && line[0] == '.') {
            if (line.size() < 2 || line[1] != '.') std::abort();
            line.erase(0, 1);
        }
        const bool soft = !line.empty() && line.back() == '=';
        if (soft) line.pop_back();
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '=') {
                if (i + 2 >= line.size()) std::abort();
                decoded.push_back(static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2])));
                i += 2;
            } else if ((c < 33 || c > 126) && c != ' ' && c != '\t') {
                std::abort();
            } else {
                decoded.push_back(c);
            }
        }
        if (last) break;
        if (!soft) decoded.append("\r\n");
    }
    // The wire body carries the dot rule; undo it line by line to compare.
    std::string unstuffed;
    for (std::size_t i = 0; i < wire.size();) {
        if (wire[i] == '.') ++i;
        const std::size_t end = wire.find("\r\n", i);
        const std::size_t stop = end == std::string::npos ? wire.size() : end + 2;
        unstuffed.append(wire, i, stop - i);
        i = stop;
    }
    if (decoded != unstuffed) std::abort();
    return 0;
}
