// Every wait on the mail server: for a connection, for room to send, for a
// reply. Each has a deadline, and each ends at once when the web server
// gives up on the request: SIGTERM to a CGI, a hang-up on the connection
// of a FastCGI request.
#pragma once

#include "form/clock.h"

// From here on SIGTERM is held back everywhere but inside the waits below,
// so that it is seen at the next wait and never lost between a test of the
// flag and the wait that follows it.
void stop_on_sigterm();

// Whether SIGTERM has come (also one held back that no wait has taken yet),
// or the web server hung up the connection hangup (-1: none to watch).
bool connection_abandoned(int hangup);

enum class Wait { ready, timeout, abandoned };

// Waits until the descriptor is ready for the events (POLLIN, POLLOUT), the
// deadline passes, SIGTERM comes or the web server hangs up hangup.
Wait wait_for(int fd, short events, Deadline deadline, int hangup);
