// Sending one command and reading the server's answer to it.
#pragma once

#include <string_view>

#include "smtp/dialogue.h"

// Sends the command whole and reads its reply, both within the dialogue's
// time-out of the moment the command starts to go out, both traced when the
// dialogue is. After SIGTERM nothing is sent and the reply is "ERROR".
// shown: what the trace shows in its place (a login's lines), else itself.
// The reply's code is the dialogue's last_code.
std::string_view send_command(Dialogue& dialogue, std::string_view command,
                              std::string_view shown = {});
