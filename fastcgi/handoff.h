// The pool's hand-off of kept connections: a worker that retires passes the
// web server's idle connections to the workers that stay (or to its
// successor), so that none closes under a web server that may be sending
// on it. One datagram socket pair, made before the workers, shared by all.
#pragma once

struct Handoff {
    int give = -1;  // a retiring worker sends on this
    int take = -1;  // the others read this, as they read the listener
};

// Makes the pair (both ends non-blocking, closed at exec); false when it
// cannot be made, and then connections close as a worker retires.
bool open_handoff(Handoff& handoff);

// Passes the connection on; false when it could not be (the pair is full or
// missing): the caller still holds it.
bool hand_over(const Handoff& handoff, int connection);

// A connection another worker passed on, or -1 when none is waiting (another
// worker took it first).
int take_handed(const Handoff& handoff);
