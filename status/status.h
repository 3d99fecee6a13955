// "vestrano.cgi --status": how the site is doing, for its owner, a CGI
// site and a FastCGI pool alike: the spool's waiting and given-up
// messages and webhook deliveries, the state store's and the archive's
// health.
#pragma once

// Prints it; the exit status: 0, or 1 when something needs the owner (a
// message given up, one waiting for over an hour, a state store or an
// archive that cannot be used, a settings error).
int report_status(const char* settings_file);
