// One connection from the web server, as a worker holds it: the bytes read
// and not yet taken, and how long it may take to send what comes next.
#pragma once

#include <csignal>
#include <optional>
#include <string>

#include "fastcgi/records.h"
#include "form/clock.h"
#include "form/descriptor.h"

// What the connection is waiting for.
enum class Phase {
    idle,   // a request's BEGIN_REQUEST (the first, or the next on a kept connection)
    begun,  // the end of its parameters
    body,   // its body
};

struct Connection {
    explicit Connection(int fd) : socket(fd) {}
    Descriptor socket;
    std::string input;  // read, from taken on not yet taken
    std::size_t taken = 0;
    Phase phase = Phase::idle;
    Deadline deadline = 0;  // of the phase
    bool ended = false;     // the web server sends no more
    bool broken = false;    // a write failed: nothing more is written
    bool closing = false;   // a record made no sense: closed after the request
};

// The bytes read and not yet taken.
std::string_view unread(const Connection& connection);

// Takes the first record when it is whole (its content a view that the next
// read may move: used before reading on).
std::optional<Record> take_record(Connection& connection);

// Reads what the web server has sent, without waiting; ended is set when
// it sends nothing more (or the connection failed).
void read_more(Connection& connection);

enum class Fill { read, ended, timeout, stopped };

// Waits until the web server sends more, the deadline passes or a signal
// let in by mask comes (stop says whether it asked to stop), then reads.
Fill fill(Connection& connection, Deadline deadline, const sigset_t& mask,
          const volatile std::sig_atomic_t& stop);

// Writes all of the bytes (each write within the socket's send time-out);
// a failure breaks the connection and drops every later write.
void send_bytes(Connection& connection, std::string_view bytes);
