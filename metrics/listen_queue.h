// How many connections wait for a worker to accept them on the pool's
// listening socket, and how many may, as PHP-FPM's status page reports.
#pragma once

struct ListenQueue {
    long waiting = -1;  // -1: the kernel does not say
    long length = -1;   // the backlog listen() was given
};

// The listening socket's queue: TCP's from TCP_INFO, a Unix socket's from
// the kernel's socket diagnostics.
ListenQueue listen_queue(int listener);
