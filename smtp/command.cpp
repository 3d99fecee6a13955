#include "smtp/command.h"

#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "settings.h"
#include "smtp/reply.h"

namespace {

// A command holding "PASS" in capitals is traced without its text.
void trace(std::string_view comando) {
    if (comando.find("PASS") != std::string_view::npos)
        page_write("<PRE><b>PASS xxxxxx</b><br>\n");
    else
        page_write("<pre><b>" + corchete(comando) + "</b><br></pre>\n");
}

}  // namespace

std::string_view comunica(const Channel& channel, std::string_view comando,
                          const Settings& settings, std::string_view shown) {
    const Deadline deadline = deadline_after(settings.timeoutserver);
    // A command after a SIGTERM is neither sent nor shown.
    if (settings.debug_on && !connection_abandoned()) trace(shown.empty() ? comando : shown);
    if (!send_all(channel, comando, deadline) && !connection_abandoned())
        page_write("Socket error!<br>\n");
    return leer(channel, deadline, settings.debug_on);
}
