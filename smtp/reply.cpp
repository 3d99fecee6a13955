#include "smtp/reply.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"
#include "settings.h"

namespace {

// The longest reply kept: far beyond any server's (an EHLO reply is a few
// hundred bytes), small enough that a server cannot make us hoard memory.
constexpr std::size_t REPLY_MAX = 65536;

// The reply being read, and after it what the server sent beyond it.
char sReceiveBuffer[REPLY_MAX];
std::size_t filled = 0;  // bytes in the buffer
std::size_t taken = 0;   // bytes of the reply last returned

// One read attempt: a wait until the deadline, one receive after it. NULs
// are no part of a reply and are dropped.
Received leersock(const Channel& channel, Deadline deadline) {
    std::size_t n = 0;
    int error = 0;
    char* const start = sReceiveBuffer + filled;
    const Received got =
        receive_some(channel, start, sizeof sReceiveBuffer - filled, deadline, n, error);
    if (got == Received::bytes) {
        char* end = start + n;
        // Looked for first: a NUL in a reply is rare.
        if (std::memchr(start, '\0', n)) end = std::remove(start, end, '\0');
        filled = static_cast<std::size_t>(end - sReceiveBuffer);
    } else if (error != 0) {
        page_write("Socket error!:" + std::to_string(static_cast<long>(error)) + "<br>\n");
    }
    return got;
}

// Where the reply that begins the buffer ends (after the CR LF of its last
// line), or 0 while it is not complete. scanned: where the first line not
// yet seen whole begins, kept between calls.
std::size_t reply_end(std::size_t& scanned) {
    const std::string_view text(sReceiveBuffer, filled);
    for (std::size_t eol; (eol = text.find("\r\n", scanned)) != std::string_view::npos;) {
        const std::string_view line = text.substr(scanned, eol - scanned);
        scanned = eol + 2;
        if (line.size() < 4 || line[3] != '-') return scanned;
    }
    return 0;
}

void trace(std::string_view reply) {
    page_write("<pre>" + corchete(reply) + "<br> --***-- </pre>\n");
}

std::string_view read_reply(const Channel& channel, Deadline deadline) {
    // What came after the last reply begins the next one.
    std::memmove(sReceiveBuffer, sReceiveBuffer + taken, filled - taken);
    filled -= taken;
    taken = 0;
    std::size_t scanned = 0;
    for (;;) {
        if (const std::size_t end = reply_end(scanned)) {
            taken = end;
            return std::string_view(sReceiveBuffer, end);
        }
        if (filled == sizeof sReceiveBuffer) {
            filled = 0;
            return REPLY_ERROR;
        }
        switch (leersock(channel, deadline)) {
            case Received::bytes:
                break;
            case Received::closed:
            case Received::abandoned:
                filled = 0;
                return REPLY_ERROR;
            case Received::timeout:
                filled = 0;
                return REPLY_TIMEOUT;
        }
    }
}

}  // namespace

std::string_view leer(const Channel& channel, Deadline deadline, bool debug) {
    const std::string_view reply = read_reply(channel, deadline);
    if (debug) trace(reply);
    return reply;
}

long reply_code(std::string_view reply) {
    if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.remove_suffix(2);
    const std::size_t last = reply.rfind("\r\n");
    return text::leading_number(last == std::string_view::npos ? reply : reply.substr(last + 2),
                                10);
}

void forget_replies() {
    filled = taken = 0;
}
