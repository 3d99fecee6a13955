/*
 * Sets the handler before blocking the signal, then builds the mask for the wait from the previous
 * one.
 */
#include "form/signals.h"

sigset_t catch_while_waiting(int signal, void (*handler)(int)) {
    struct sigaction caught {};
    caught.sa_handler = handler;
    sigemptyset(&caught.sa_mask);
    static_cast<void>(sigaction(signal, &caught, nullptr));
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal);
    sigset_t waiting;
    static_cast<void>(sigprocmask(SIG_BLOCK, &blocked, &waiting));
    // Needed when the signal was already blocked before the call.
    sigdelset(&waiting, signal);
    return waiting;
}
