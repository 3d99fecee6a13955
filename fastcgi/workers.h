// The responder's processes: a parent that pre-forks the workers, each of
// which serves one request at a time on the one listening socket.
#pragma once

// What a worker runs; its return is the worker's exit status.
using WorkerMain = int (*)(void* argument);

// Starts count workers and keeps count of them running: one that ends (a
// crash, a kill, a recycle after its requests) is replaced. With a helper,
// one process more runs it beside them (the pool's sender), replaced too.
// SIGTERM or SIGINT to the parent passes SIGTERM to each, which finishes
// its request and ends; the parent ends when they all have, with 0.
int run_workers(int count, WorkerMain work, void* argument, WorkerMain helper = nullptr);

// The number of workers when none is asked for: one per core, at most 8.
int default_workers();
