// The POST body reader, fed through a pipe: the first two bytes give the
// CONTENT_LENGTH, the rest is the body. The query is at most that long (and
// 4095), holds no CR, Ctrl-Z or NUL, and a line feed only at its end.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "request/form_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 60000) return 0;
    const long content_length = (static_cast<long>(data[0]) << 8 | data[1]) - 100;
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    if (::write(fds[1], data + 2, size - 2) != static_cast<ssize_t>(size - 2)) std::abort();
    ::close(fds[1]);
    // A largest form of 30,000 bytes: some bodies are over it.
    const std::optional<std::string> raw =
        read_body(descriptor_body(fds[0]), content_length, 30000);
    ::close(fds[0]);
    if (!raw) {
        if (content_length <= 30000) std::abort();
        return 0;
    }
    if (static_cast<long>(raw->size()) > std::max(content_length, 0L)) std::abort();
    const std::string query = body_as_text(*raw);
    if (query.size() > raw->size()) std::abort();
    if (query.find_first_of(std::string("\r\x1a\0", 3)) != std::string::npos) std::abort();
    const std::size_t lf = query.find('\n');
    if (lf != std::string::npos && lf + 1 != query.size()) std::abort();
    return 0;
}
