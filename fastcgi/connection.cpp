/*
 * Buffers what the web server sends on a connection and hands it out record by record. fill waits
 * for the socket and calls read_more, which appends to input; take_record then moves taken past
 * one whole record without copying it. ended and broken record the end of each direction
 * separately.
 */
#include "fastcgi/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "form/page.h"

namespace {

// One read takes what a web server sends at once, a record at least.
constexpr std::size_t READ_SIZE = 65536 + 8;

}  // namespace

std::string_view unread(const Connection& connection) {
    return std::string_view(connection.input).substr(connection.taken);
}

std::optional<Record> take_record(Connection& connection) {
    std::size_t size = 0;
    const std::optional<Record> found = first_record(unread(connection), size);
    // first_record sets size from the header even when the rest has not come, so taken moves only
    // when a record was found.
    if (found) connection.taken += size;
    return found;
}

void read_more(Connection& connection) {
    // What was taken goes, once it is most of what is kept.
    if (connection.taken > 0 && connection.taken >= connection.input.size() / 2) {
        // With 600 of 1000 bytes taken, the last 400 move to the front; with 300 taken, all stay.
        // Moving them invalidates the views of records taken earlier.
        connection.input.erase(0, connection.taken);
        connection.taken = 0;
    }
    char block[READ_SIZE];
    ssize_t n = 0;
    do {
        n = ::recv(connection.socket.fd, block, sizeof block, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        connection.input.append(block, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        connection.ended = true;
}

Fill fill(Connection& connection, Deadline deadline, const sigset_t& mask,
          const volatile std::sig_atomic_t& stop) {
    for (;;) {
        if (stop) return Fill::stopped;
        if (connection.ended) return Fill::ended;
        // Once the deadline has passed, what has come is still read.
        const Deadline left = milliseconds_left(deadline);
        // ppoll swaps in the mask and starts waiting as one step, so a signal blocked until then
        // cannot slip in between the test of stop and the wait.
        const timespec span = timespec_of(left);
        pollfd ready{connection.socket.fd, POLLIN, 0};
        const int n = ::ppoll(&ready, 1, &span, &mask);
        if (n < 0 && errno != EINTR) return Fill::ended;
        if (n == 0 && left == 0) return Fill::timeout;
        if (n <= 0) continue;
        // Sizes of the unread part are compared because read_more may shorten input itself.
        // Without growth the loop goes round again, where a connection that has ended is reported.
        const std::size_t had = unread(connection).size();
        read_more(connection);
        if (unread(connection).size() > had) return Fill::read;
    }
}

void send_bytes(Connection& connection, std::string_view bytes) {
    if (connection.broken) return;
    if (!write_all(connection.socket.fd, bytes)) connection.broken = true;
}
