// Sending one command and reading the server's answer to it.
#pragma once

#include <string_view>

#include "settings.h"
#include "smtp/channel.h"

// Sends the command whole and reads its reply; both within the server
// time-out of the moment the command starts to go out; both traced when the
// settings say debug. After SIGTERM nothing is sent and the reply is "ERROR".
// shown: what the trace shows in its place (a login's lines), else itself.
std::string_view comunica(const Channel& channel, std::string_view comando,
                          const Settings& settings, std::string_view shown = {});
