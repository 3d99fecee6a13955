// The request cycle: one request from the header to the closing comment.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive.h"
#include "form/page.h"
#include "mail/mail.h"
#include "oauth/kept.h"
#include "request/environment.h"
#include "request/form_input.h"
#include "smtp/kept_relay.h"
#include "smtp/tls.h"
#include "state/redis.h"

struct PoolMetrics;

// The values of the one request, filled in by the request cycle.
struct Request {
    Form form;           // the form query, and the files of a multipart one
    std::string server;  // SERVER: mail server name or address
    Mail mail;           // FROM is "----" when empty, unless the build has a
                         // fixed sender
    std::string queued;  // the spool's name of the message to deliver once answered
    bool hooks = false;  // webhooks' deliveries wait in the spool, made once answered
};

// The directory of the executable with its trailing '/', or "".
std::string program_directory(const char* argv0);

// Makes it the working directory, so that the templates are found beside the
// program whatever the file is called (where the web server put us, if not).
void enter_program_directory(const char* argv0);

// What the web server hands one request and where its answer goes: for a
// CGI the environment, standard input and standard output, for FastCGI the
// request's parameters and streams.
struct Gateway {
    RequestEnvironment environment;
    BodySource body;
    Page page;
    TlsReuse* tls = nullptr;        // a persistent worker's, kept between requests
    TokenKeeper* tokens = nullptr;  // and its OAuth 2.0 access tokens
    RelayKeeper* relays = nullptr;  // and its relay connection, kept logged in
    // A persistent worker enters the program's directory once, not for
    // every request.
    bool in_program_directory = false;
    // The FastCGI pool's sender, woken when a message waits to be delivered
    // after its answer; -1 in a CGI run, which delivers it itself.
    int sender = -1;
    ArchiveKeeper* archive = nullptr;  // a persistent worker's archive, kept open
    RedisKeeper* redis = nullptr;      // and its state's Redis connection
    PoolMetrics* metrics = nullptr;    // the pool's counters, for /metrics; none in a CGI run
};

// Handles the request on the page; the exit status, always 0.
int run_request(const char* argv0, Gateway& gateway);
