#include "smtp/wait.h"

#include <poll.h>

#include <cerrno>
#include <csignal>

#include "form/signals.h"

namespace {

volatile std::sig_atomic_t abandoned = 0;

// The signal mask inside a wait: the program's own, with SIGTERM let in.
sigset_t wait_mask;
bool mask_set = false;

void abandon_connection(int) {
    abandoned = 1;
}

// Only a hang-up counts: a web server may still send what the request never
// reads (the end of its body, a record it does not need).
constexpr short HUNG_UP = POLLRDHUP | POLLHUP | POLLERR;

bool hung_up(int hangup) {
    pollfd watched{hangup, POLLRDHUP, 0};
    return hangup >= 0 && ::poll(&watched, 1, 0) > 0 && (watched.revents & HUNG_UP) != 0;
}

}  // namespace

void stop_on_sigterm() {
    wait_mask = catch_while_waiting(SIGTERM, abandon_connection);
    mask_set = true;
}

bool connection_abandoned(int hangup) {
    if (abandoned || hung_up(hangup)) return true;
    if (!mask_set) return false;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

Wait wait_for(int fd, short events, Deadline deadline, int hangup) {
    for (;;) {
        if (abandoned) return Wait::abandoned;
        const Deadline left = milliseconds_left(deadline);
        if (left <= 0) return Wait::timeout;
        const timespec span = timespec_of(left);
        // A negative descriptor is passed over by ppoll: a CGI watches one.
        pollfd ready[2] = {{fd, events, 0}, {hangup, POLLRDHUP, 0}};
        const int n = ::ppoll(ready, 2, &span, mask_set ? &wait_mask : nullptr);
        if (abandoned || (ready[1].revents & HUNG_UP) != 0) return Wait::abandoned;
        if (n > 0) return Wait::ready;
        if (n < 0 && errno != EINTR) return Wait::timeout;  // cannot wait: as good as silence
    }
}
