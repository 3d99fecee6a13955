// The monotonic clock every deadline is read from: the mail dialogue's waits
// and the FastCGI responder's reads from the web server.
#pragma once

#include <cstdint>
#include <ctime>

// A point on the monotonic clock, in milliseconds.
using Deadline = std::int64_t;

// Now, plus seconds.
Deadline deadline_after(long seconds);

// What is left until the deadline, in milliseconds (0 once it has passed).
Deadline milliseconds_left(Deadline deadline);

// Milliseconds as ppoll() takes a time-out.
timespec timespec_of(Deadline milliseconds);
