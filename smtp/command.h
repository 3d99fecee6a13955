// Sending one command and reading the server's answer to it.
#pragma once

#include <string_view>
#include <vector>

#include "smtp/dialogue.h"

// Sends the command whole and reads its reply, both within the dialogue's
// time-out of the moment the command starts to go out, both traced when the
// dialogue is. After SIGTERM nothing is sent and the reply is "ERROR".
// shown: what the trace shows in its place (a login's lines), else itself.
// The reply's code is the dialogue's last_code.
std::string_view send_command(Dialogue& dialogue, std::string_view command,
                              std::string_view shown = {});

// Sends the commands of group (each ending where ends says) as one write,
// none waiting for a reply (RFC 2920's pipelining), each traced as sent;
// false when the send failed (said in the page, the dialogue broken).
bool send_group(Dialogue& dialogue, std::string_view group, const std::vector<std::size_t>& ends);

// Sends one command whose reply is not waited for (QUIT, as Postfix ends).
bool send_only(Dialogue& dialogue, std::string_view command);

// The next reply of a group, within the dialogue's time-out from now and
// traced; its code is the dialogue's last_code.
long next_reply(Dialogue& dialogue);
