// "vestrano.cgi --flush [FILE]": one delivery attempt for each spooled
// message, from the shell or a timer, never under a web server.
#pragma once

#include <string>
#include <string_view>

#include "oauth/kept.h"
#include "settings.h"
#include "smtp/kept_relay.h"
#include "smtp/tls.h"

// With the settings of path, else the usual file: each message in the
// spool's new/, oldest first, under a lock that a second run finds taken.
// The server's 250 removes it; a temporary failure keeps it, counted; a
// refusal, or an age over spool_days, moves it to failed/. Each attempt is
// logged as a request is. One summary line; exit status 0 when nothing is
// left to try, 75 when some wait for the next run, 1 when some went to
// failed/ or the spool or the settings cannot be read.
int flush_spool(const char* path);

// What a process that delivers many messages keeps between them: a FastCGI
// pool's sender its TLS, tokens and relay connection; none for one message.
struct DeliveryReuse {
    TlsReuse* tls = nullptr;
    TokenKeeper* tokens = nullptr;
    RelayKeeper* relays = nullptr;
};

enum class Attempt { sent, kept, failed, skipped };

// One attempt at the spooled message, as --flush makes it and logs it:
// sent and removed, kept for later (counted), moved to failed/, or skipped
// (another attempt holds it, or it is gone).
Attempt deliver_spooled(const Settings& settings, std::string_view settings_file,
                        const std::string& name, const DeliveryReuse& reuse = {});

// An attempt at each message in new/, oldest first, until one must wait.
void drain_spool(const Settings& settings, std::string_view settings_file,
                 const DeliveryReuse& reuse);
