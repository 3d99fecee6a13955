/*
 * Turns the monotonic clock into millisecond deadlines and back into waits, so setting the wall
 * clock moves none of them.
 */
#include "form/clock.h"

#include <ctime>

namespace {

Deadline now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Deadline>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

Deadline deadline_after(long seconds) {
    return now() + static_cast<Deadline>(seconds) * 1000;
}

timespec timespec_of(Deadline milliseconds) {
    // 1500 gives 1 s and 500000000 ns, which keeps tv_nsec below a full second.
    return timespec{static_cast<std::time_t>(milliseconds / 1000),
                    static_cast<long>(milliseconds % 1000) * 1000000};
}

Deadline milliseconds_left(Deadline deadline) {
    const Deadline left = deadline - now();
    return left > 0 ? left : 0;
}
