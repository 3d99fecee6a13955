// Every wait on the mail server: for a connection, for room to send, for a
// reply. Each has a deadline, and each ends at once when the web server
// gives up on the request (SIGTERM).
#pragma once

#include <cstdint>

// A point on the monotonic clock, in milliseconds.
using Deadline = std::int64_t;
Deadline deadline_after(long seconds);

// From here on SIGTERM is held back everywhere but inside the waits below,
// so that it is seen at the next wait and never lost between a test of the
// flag and the wait that follows it.
void stop_on_sigterm();

// Whether SIGTERM has come (also one held back that no wait has taken yet).
bool connection_abandoned();

enum class Wait { ready, timeout, abandoned };

// Waits until the descriptor is ready for the events (POLLIN, POLLOUT), the
// deadline passes or SIGTERM comes.
Wait wait_for(int fd, short events, Deadline deadline);
