// The one seam the mail dialogue sends and receives over: a connected,
// non-blocking socket, plain or, once a handshake has put TLS on it,
// encrypted. Every wait is a wait of smtp/wait.h: within a deadline, and
// where the web server's giving up is taken.
#pragma once

#include <cstddef>
#include <string_view>

#include "smtp/wait.h"

struct ssl_st;

struct Channel {
    int fd = -1;
    ssl_st* tls = nullptr;  // the TLS session on fd, when there is one
    int hangup = -1;        // the web server's connection, watched in every wait
};

// Sends the whole text. Each piece waits for room first, so that not one byte
// follows a SIGTERM. False when the deadline, a SIGTERM or a failure ended it.
bool send_all(const Channel& channel, std::string_view text, Deadline deadline);

enum class Received { bytes, closed, timeout, abandoned };

// Waits until something can be read, then reads what there is, at most
// size bytes; n is set to the count. error: the receive's errno for a failure
// other than a reset, else 0.
Received receive_some(const Channel& channel, char* buffer, std::size_t size, Deadline deadline,
                      std::size_t& n, int& error);

// One send of the whole text without a wait (a QUIT as a kept connection
// closes); false when it did not go whole.
bool send_at_once(const Channel& channel, std::string_view text);

// Whether nothing has come on the channel since its last read and it is
// still open: a kept connection the server closed, or on which it said
// anything (a 421 as it times out), is no longer the dialogue's to use.
bool channel_quiet(const Channel& channel);
