/*
 * Sends SMTP commands over a dialogue's channel and records the code of each reply read.
 * send_command does one whole exchange; send_group writes several commands at once, after which
 * next_reply is called for each reply in order. Failed sends are noted in the dialogue itself, so
 * later steps can see them.
 */
#include "smtp/command.h"

#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "smtp/reply.h"

namespace {

// A command holding "PASS" in capitals is traced without its text.
void trace(Page& page, std::string_view command) {
    if (command.find("PASS") != std::string_view::npos)
        page_write(page, "<PRE><b>PASS xxxxxx</b><br>\n");
    else
        page_write(page, "<pre><b>" + escape_html(command) + "</b><br></pre>\n");
}

}  // namespace

namespace {

// A send stopped because the web server gave up is no socket error; any other failure, a passed
// deadline included, marks the dialogue broken.
bool send_traced(Dialogue& dialogue, std::string_view text, Deadline deadline) {
    if (send_all(dialogue.channel, text, deadline)) return true;
    if (!dialogue_abandoned(dialogue)) {
        dialogue.broken = true;
        page_write(dialogue.page, "Socket error!<br>\n");
    }
    return false;
}

}  // namespace

bool send_group(Dialogue& dialogue, std::string_view group, const std::vector<std::size_t>& ends) {
    if (dialogue.trace && !dialogue_abandoned(dialogue)) {
        std::size_t start = 0;
        // The ends are offsets into the group, not lengths: for "A\r\nBC\r\n" they are 3 and 7,
        // giving pieces of 3 and 4 bytes.
        for (const std::size_t end : ends) {
            trace(dialogue.page, group.substr(start, end - start));
            start = end;
        }
    }
    return send_traced(dialogue, group, reply_deadline(dialogue));
}

bool send_only(Dialogue& dialogue, std::string_view command) {
    return send_group(dialogue, command, {command.size()});
}

long next_reply(Dialogue& dialogue) {
    dialogue.last_code = reply_code(read_reply(dialogue, reply_deadline(dialogue)));
    return dialogue.last_code;
}

std::string_view send_command(Dialogue& dialogue, std::string_view command,
                              std::string_view shown) {
    // Taken once, so sending and reading share one time-out.
    const Deadline deadline = reply_deadline(dialogue);
    // A command after a SIGTERM is neither sent nor shown.
    if (dialogue.trace && !dialogue_abandoned(dialogue))
        trace(dialogue.page, shown.empty() ? command : shown);
    // The result is not needed here: send_traced has noted a failure, and the reply is read and
    // its code stored either way.
    send_traced(dialogue, command, deadline);
    const std::string_view reply = read_reply(dialogue, deadline);
    dialogue.last_code = reply_code(reply);
    return reply;
}
