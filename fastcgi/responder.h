// One FastCGI worker: accepts the web server's requests on the listening
// socket, one at a time, and answers each as a CGI run would answer it.
#pragma once

#include "form/body.h"
#include "form/page.h"

// Answers one request: its parameters (the CGI variables), its body (never
// read past CONTENT_LENGTH) and its page (FCGI_STDOUT, the error lines to
// FCGI_STDERR, a hang-up of the web server's connection watched). state is
// the worker's, kept from one request to the next.
using Answerer = void (*)(void* state, char* const* envp, BodySource body, Page& page);

// Serves requests until SIGTERM (which never cuts a request short) or
// until max_requests have been answered (0: no limit). The exit status: 0,
// or 1 when the socket cannot be served.
int serve_requests(int listener, long max_requests, Answerer answer, void* state);

// Answers the requests of the connections already waiting on the listener,
// never waiting for one; the number answered.
long serve_waiting(int listener, Answerer answer, void* state);
