#include "smtp/transaction.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "mail/message.h"
#include "mail/mime.h"
#include "mail/transparency.h"
#include "smtp/command.h"
#include "smtp/connection.h"
#include "smtp/reply.h"

namespace {

// The HELO line lives in 78 bytes: "HELO ", 70 characters, CR LF and a NUL.
constexpr std::size_t HELO_IDENTITY_MAX = 70;

// Sends the command and tells whether the reply has a code the step takes.
bool step(Dialogue& dialogue, std::string_view command, long needed, long also = 0) {
    send_command(dialogue, command);
    const long code = dialogue.last_code;
    return code == needed || (also != 0 && code == also);
}

// MAIL FROM, RCPT TO, DATA and the text compose() gives (as sent: dot rule
// and end mark), each reply taken or the rest left out; true when the server
// took it. The text is made once the server waits for it.
template <typename Compose>
bool transact(Dialogue& dialogue, std::string_view sender,
              const std::vector<std::string>& recipients, bool body_8bit, Compose compose) {
    // One line's room for both commands.
    std::string line;
    line.reserve(sender.size() + 64);
    line.append("MAIL FROM: <").append(sender).append(body_8bit ? "> BODY=8BITMIME\r\n" : ">\r\n");
    if (!step(dialogue, line, 250)) return false;
    // Every recipient must be taken: a message to some of them would be
    // told "sent" while an address the owner named never got it.
    for (const std::string& recipient : recipients) {
        line.assign("RCPT TO: <").append(recipient).append(">\r\n");
        // 251: "user not local; will forward", a success (RFC 5321 3.4)
        if (!step(dialogue, line, 250, 251)) return false;
    }
    if (!step(dialogue, "DATA\r\n", 354)) return false;
    const std::string text = compose();
    dialogue.message_size = text.size();
    return step(dialogue, text, 250);
}

// One command and the reply codes it takes.
// Commands as they go out: one text, and where each ends with the reply
// codes it takes.
struct Group {
    struct Command {
        std::size_t end;
        long needed, also;
    };
    std::string text;
    std::vector<Command> commands;
};

void add(Group& group, std::initializer_list<std::string_view> pieces, long needed, long also = 0) {
    for (const std::string_view piece : pieces) group.text.append(piece);
    group.commands.push_back({group.text.size(), needed, also});
}

// The group's commands, each reply read and checked in order; true when
// every one was taken. Pipelined, they go as one write and the replies are
// read after it (RFC 2920); a refusal ends it there, and a DATA at the
// group's end that the server may have taken after it leaves the
// dialogue's data_pending set.
bool run_group(Dialogue& dialogue, const Group& group, bool pipelined, bool ends_in_data) {
    const std::string_view text = group.text;
    if (!pipelined) {
        std::size_t start = 0;
        for (const Group::Command& one : group.commands) {
            if (!step(dialogue, text.substr(start, one.end - start), one.needed, one.also))
                return false;
            start = one.end;
        }
        return true;
    }
    std::vector<std::size_t> ends;
    ends.reserve(group.commands.size());
    std::transform(group.commands.begin(), group.commands.end(), std::back_inserter(ends),
                   [](const Group::Command& one) { return one.end; });
    if (!send_group(dialogue, text, ends)) return false;
    for (std::size_t i = 0; i < group.commands.size(); ++i) {
        const Group::Command& one = group.commands[i];
        const long code = next_reply(dialogue);
        if (code == one.needed || (one.also != 0 && code == one.also)) continue;
        const bool before_last = i + 1 < group.commands.size();
        dialogue.data_pending = before_last && ends_in_data;
        // A step refused before the message's: no server takes a message
        // then, so it has not gone out.
        if (before_last && !dialogue.broken && !dialogue.timed_out) dialogue.message_out = false;
        return false;
    }
    return true;
}

// The relay's transaction: RSET on a kept connection, MAIL FROM, every RCPT
// TO and DATA, or with CHUNKING and one recipient "BDAT n LAST" and the
// message itself (no dot rule), as one group when pipelined. With several
// recipients the message waits for all their replies: one BDAT in the
// group would reach the others after one had refused. compose(wire) gives
// the text as DATA sends it (wire) or as it is.
template <typename Compose>
bool submit_transaction(Dialogue& dialogue, const Envelope& envelope, std::string_view sender,
                        const std::vector<std::string>& recipients, bool body_8bit,
                        Compose compose) {
    Group group;
    group.text.reserve(sender.size() + 64 * (recipients.size() + 1));
    group.commands.reserve(recipients.size() + 3);
    if (envelope.reset_first) add(group, {"RSET\r\n"}, 250);
    add(group, {"MAIL FROM:<", sender, body_8bit ? "> BODY=8BITMIME\r\n" : ">\r\n"}, 250);
    // 251: "user not local; will forward", a success (RFC 5321 3.4)
    for (const std::string& recipient : recipients)
        add(group, {"RCPT TO:<", recipient, ">\r\n"}, 250, 251);
    if (envelope.chunking && recipients.size() == 1) {
        const std::string text = compose(false);
        dialogue.message_size = text.size();
        add(group, {"BDAT ", std::to_string(text.size()), " LAST\r\n", text}, 250);
        dialogue.message_out = true;
        return run_group(dialogue, group, envelope.pipelining, false);
    }
    add(group, {"DATA\r\n"}, 354);
    if (!run_group(dialogue, group, envelope.pipelining, true)) return false;
    const std::string text = compose(true);
    dialogue.message_size = text.size();
    dialogue.message_out = true;
    return step(dialogue, text, 250);
}

// The transaction with the relay.
bool run_submission(Dialogue& dialogue, const Transaction& transaction, const Envelope& envelope) {
    if (!transaction.mail)
        return submit_transaction(
            dialogue, envelope, transaction.sender, *transaction.recipients,
            envelope.eight_bit_mime && !is_7bit(transaction.stored), [&transaction](bool wire) {
                return wire ? wire_text(transaction.stored) : std::string(transaction.stored);
            });
    const Mail& mail = *transaction.mail;
    return submit_transaction(
        dialogue, envelope, sender_address(transaction.fixed_sender, mail.from),
        envelope_recipients(mail), envelope.eight_bit_mime && body_is_8bit(mail), [&](bool wire) {
            Stamp& stamp = *transaction.stamp;
            if (stamp.message_id.empty()) stamp = stamp_now();
            std::string text =
                message_text(mail, transaction.fixed_sender, stamp, envelope.seven_bit_only);
            return wire ? text : stored_text(text);
        });
}

}  // namespace

void quit(Dialogue& dialogue) {
    send_command(dialogue, "QUIT\r\n");
    if (dialogue_abandoned(dialogue)) reset_connection(dialogue.channel.fd);
}

Report report_of(const Dialogue& dialogue, bool accepted) {
    Report report;
    report.code = dialogue.last_code;
    // The last reply read is still at the start of the buffer.
    if (dialogue.keep_reply) report.reply.assign(dialogue.replies, dialogue.taken);
    report.tls = dialogue.channel.tls != nullptr;
    report.size = dialogue.message_size;
    if (accepted) {
        report.delivery = Delivery::accepted;
        return report;
    }
    report.delivery = dialogue.timed_out ? Delivery::timed_out : Delivery::refused;
    report.temporary = dialogue.timed_out || dialogue.broken || report.code / 100 == 4;
    return report;
}

std::string helo_line(std::string_view requester) {
    return "HELO " + clean(requester).substr(0, HELO_IDENTITY_MAX) + "\r\n";
}

Transaction form_mail(const Mail& mail, std::string_view fixed_sender, Stamp& stamp) {
    Transaction transaction;
    transaction.mail = &mail;
    transaction.fixed_sender = fixed_sender;
    transaction.stamp = &stamp;
    return transaction;
}

Transaction stored_mail(std::string_view sender, const std::vector<std::string>& recipients,
                        std::string_view stored) {
    Transaction transaction;
    transaction.sender = sender;
    transaction.recipients = &recipients;
    transaction.stored = stored;
    return transaction;
}

bool run_transaction(Dialogue& dialogue, const Transaction& transaction, const Envelope& envelope) {
    if (envelope.submission) return run_submission(dialogue, transaction, envelope);
    if (!transaction.mail)
        return transact(dialogue, transaction.sender, *transaction.recipients,
                        envelope.eight_bit_mime && !is_7bit(transaction.stored),
                        [&transaction] { return wire_text(transaction.stored); });
    const Mail& mail = *transaction.mail;
    return transact(dialogue, sender_address(transaction.fixed_sender, mail.from),
                    envelope_recipients(mail), envelope.eight_bit_mime && body_is_8bit(mail), [&] {
                        Stamp& stamp = *transaction.stamp;
                        if (stamp.message_id.empty()) stamp = stamp_now();
                        return message_text(mail, transaction.fixed_sender, stamp,
                                            envelope.seven_bit_only);
                    });
}

Report send_mail(Dialogue& dialogue, std::string_view requester, const Transaction& transaction) {
    // The greeting, within the time-out of the connection: even a refusal
    // still gets HELO.
    read_reply(dialogue, reply_deadline(dialogue));
    const bool accepted = step(dialogue, helo_line(requester), 250) &&
                          run_transaction(dialogue, transaction, Envelope{});
    // Settled before QUIT: what QUIT meets changes nothing.
    Report report = report_of(dialogue, accepted);
    quit(dialogue);
    return report;
}

Report send_to_server(std::string_view server, std::string_view requester, const Settings& settings,
                      const Transaction& transaction, Page& page) {
    const Socket socket = connect_mail_server(server, deadline_after(settings.timeout), page);
    if (!socket.valid()) {
        Report report;
        report.temporary = true;
        return report;
    }
    Dialogue dialogue(socket.fd, page, settings.timeout, settings.debug_on);
    dialogue.keep_reply = !settings.log.empty() || !settings.archive.empty();
    return send_mail(dialogue, requester, transaction);
}
