// A signal taken only inside a wait: blocked everywhere else, so that it is
// seen at the next wait and never lost between a test of its flag and the
// wait that follows.
#pragma once

#include <csignal>

// From here on the signal goes to handler (no SA_RESTART: the wait that
// takes it ends at once) and is blocked; the mask returned is the program's
// own with the signal let in, for ppoll().
sigset_t catch_while_waiting(int signal, void (*handler)(int));
