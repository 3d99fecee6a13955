// One SMTP conversation: the channel it runs over, the page of the request
// it serves, the time each reply has, whether its steps are traced into the
// page, the replies read so far, and whether the web server gave up on it. Made for one connection
// and dropped with it, so nothing of one conversation reaches the next.
#pragma once

#include <cstddef>

#include "form/page.h"
#include "smtp/channel.h"
#include "smtp/wait.h"

// The longest reply kept: far beyond any server's (an EHLO reply is a few
// hundred bytes), small enough that a server cannot make us hoard memory.
inline constexpr std::size_t REPLY_MAX = 65536;

struct Dialogue {
    // cppcheck-suppress uninitMemberVar ; only the filled part of replies is read
    // The channel watches the page's web server connection.
    Dialogue(int fd, Page& for_page, long reply_seconds, bool traced)
        : channel{fd, nullptr, for_page.hangup},
          page(for_page),
          timeout(reply_seconds),
          trace(traced) {}
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    Channel channel;
    Page& page;
    // Seconds for each reply, from the moment its command starts to go out.
    long timeout;
    // Every command and reply shown in the page (the debug trace).
    bool trace;
    // The web server gave up on the request: not one more byte to the server.
    bool abandoned = false;
    // What the steps met, for the report of the delivery: a reply that did
    // not come whole in time, a connection that broke, the code of the last
    // command's reply.
    bool timed_out = false;
    bool broken = false;
    long last_code = 0;
    std::size_t message_size = 0;  // of the message text sent after DATA
    // The message's end has gone out: from here on it may have been taken,
    // so it is never sent again on another connection.
    bool message_out = false;
    // A group's DATA may have been taken after a refusal before it: the
    // server may be waiting for a text that must never come.
    bool data_pending = false;
    // Whether the report keeps the text of the last reply (for a log).
    bool keep_reply = false;
    // The reply being read, and after it what the server sent beyond it. Not
    // zero-filled: a request should not pay for 64 KiB it never reads.
    char replies[REPLY_MAX];
    std::size_t filled = 0;  // bytes in replies
    std::size_t taken = 0;   // bytes of the reply last returned
};

// The deadline of a reply whose wait begins now.
inline Deadline reply_deadline(const Dialogue& dialogue) {
    return deadline_after(dialogue.timeout);
}

// Whether the web server gave up; once it has, the dialogue remembers it.
inline bool dialogue_abandoned(Dialogue& dialogue) {
    if (!dialogue.abandoned) dialogue.abandoned = connection_abandoned(dialogue.channel.hangup);
    return dialogue.abandoned;
}
