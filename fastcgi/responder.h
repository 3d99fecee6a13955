// One FastCGI worker: holds the web server's connections, answers their
// requests one at a time, each as a CGI run would answer it, and never
// waits on one connection while another has a request ready.
#pragma once

#include <cstddef>

#include "form/body.h"
#include "form/clock.h"
#include "form/page.h"

struct Handoff;

// Answers one request: its parameters (the CGI variables), its body (never
// read past its end) and its page (FCGI_STDOUT, the error lines to
// FCGI_STDERR, a hang-up of the web server's connection watched). state is
// the worker's, kept from one request to the next.
using Answerer = void (*)(void* state, char* const* envp, BodySource body, Page& page);

// What the worker does between requests, called before each wait with the
// number of web server connections it holds: what is due (a kept relay
// connection closed once its time is up), and when it is to be called
// again; 0: no time.
using Tender = Deadline (*)(void* state, std::size_t connections);

struct ResponderLimits {
    // Seconds for a new connection's first request to begin, for a request's
    // parameters, and for its body: each within this, or it is dropped
    // unanswered, as one the web server gave up.
    long timeout = 60;
    long max_requests = 0;  // then the worker ends; 0: no limit
    long workers = 1;       // the pool's, as FCGI_GET_VALUES tells it
};

// Serves requests until SIGTERM (which never cuts a mail dialogue short:
// the requests that have come whole are answered, then the worker ends) or
// until max_requests have been answered (then its idle kept connections go
// to the pool through the hand-off). The exit status: 0, or 1 when the
// socket cannot be served.
int serve_requests(int listener, const Handoff& handoff, const ResponderLimits& limits,
                   Answerer answer, void* state, Tender tend = nullptr);

// Answers the requests of the connections already waiting on the listener,
// taking no new ones; the number answered.
long serve_waiting(int listener, const ResponderLimits& limits, Answerer answer, void* state);
