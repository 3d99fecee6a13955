#include "smtp/reply.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"

namespace {

// One read attempt: a wait until the deadline, one receive after it. NULs
// are no part of a reply and are dropped.
Received receive_more(Dialogue& dialogue, Deadline deadline) {
    std::size_t n = 0;
    int error = 0;
    char* const start = dialogue.replies + dialogue.filled;
    const Received got =
        receive_some(dialogue.channel, start, REPLY_MAX - dialogue.filled, deadline, n, error);
    if (got == Received::bytes) {
        char* end = start + n;
        // Looked for first: a NUL in a reply is rare.
        if (std::memchr(start, '\0', n)) end = std::remove(start, end, '\0');
        dialogue.filled = static_cast<std::size_t>(end - dialogue.replies);
    } else if (got == Received::abandoned) {
        dialogue.abandoned = true;
    } else if (got == Received::closed) {
        dialogue.broken = true;
        if (error != 0)
            page_write(dialogue.page,
                       "Socket error!:" + std::to_string(static_cast<long>(error)) + "<br>\n");
    }
    return got;
}

// Where the reply that begins the buffer ends (after the CR LF of its last
// line), or 0 while it is not complete. scanned: where the first line not
// yet seen whole begins, kept between calls.
std::size_t reply_end(const Dialogue& dialogue, std::size_t& scanned) {
    const std::string_view text(dialogue.replies, dialogue.filled);
    for (std::size_t eol; (eol = text.find("\r\n", scanned)) != std::string_view::npos;) {
        const std::string_view line = text.substr(scanned, eol - scanned);
        scanned = eol + 2;
        if (line.size() < 4 || line[3] != '-') return scanned;
    }
    return 0;
}

void trace(Page& page, std::string_view reply) {
    page_write(page, "<pre>" + escape_html(reply) + "<br> --***-- </pre>\n");
}

std::string_view whole_reply(Dialogue& dialogue, Deadline deadline) {
    // What came after the last reply begins the next one.
    std::memmove(dialogue.replies, dialogue.replies + dialogue.taken,
                 dialogue.filled - dialogue.taken);
    dialogue.filled -= dialogue.taken;
    dialogue.taken = 0;
    std::size_t scanned = 0;
    for (;;) {
        if (const std::size_t end = reply_end(dialogue, scanned)) {
            dialogue.taken = end;
            return std::string_view(dialogue.replies, end);
        }
        if (dialogue.filled == REPLY_MAX) {
            dialogue.filled = 0;
            page_write(dialogue.page, "Reply too long!<br>\n");
            return REPLY_ERROR;
        }
        switch (receive_more(dialogue, deadline)) {
            case Received::bytes:
                break;
            case Received::closed:
            case Received::abandoned:
                dialogue.filled = 0;
                return REPLY_ERROR;
            case Received::timeout:
                dialogue.filled = 0;
                dialogue.timed_out = true;
                return REPLY_TIMEOUT;
        }
    }
}

}  // namespace

std::string_view read_reply(Dialogue& dialogue, Deadline deadline) {
    const std::string_view reply = whole_reply(dialogue, deadline);
    if (dialogue.trace) trace(dialogue.page, reply);
    return reply;
}

long reply_code(std::string_view reply) {
    if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.remove_suffix(2);
    const std::size_t last = reply.rfind("\r\n");
    return text::leading_number(last == std::string_view::npos ? reply : reply.substr(last + 2),
                                10);
}

void forget_replies(Dialogue& dialogue) {
    dialogue.filled = dialogue.taken = 0;
}
