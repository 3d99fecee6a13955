// Vestrano: turns a submitted HTML form into an e-mail message. A web server
// starts it once per request, as a CGI program, or once for many, as a
// FastCGI responder.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "cgi/flush.h"
#include "cgi/persistent.h"
#include "cgi/request.h"
#include "cgi/settings_report.h"
#include "smtp/wait.h"

extern char** environ;

int main(int argc, char** argv) {
    // A web server that starts a CGI names it in GATEWAY_INTERFACE, and then
    // neither the arguments nor standard input are anything but the request's.
    const bool under_web_server = std::getenv("GATEWAY_INTERFACE") != nullptr;
    // From the shell only: a web server passes a query string without '='
    // as arguments, so under one the arguments are never read.
    const bool from_shell = argc > 1 && !under_web_server;
    if (from_shell && std::string_view(argv[1]) == "--check")
        return report_settings(argc > 2 ? argv[2] : nullptr, environ);
    // A mail server or a visitor that hangs up must not kill the request:
    // the mail still goes out and the run still ends normally.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    if (!under_web_server && wants_fastcgi(argc, argv)) return serve_fastcgi(argc, argv);
    // A web server that gives up on the request sends SIGTERM: the mail
    // dialogue stops without completing a message, and the page still ends
    // with its template and closing comment.
    stop_on_sigterm();
    if (from_shell && std::string_view(argv[1]) == "--flush")
        return flush_spool(argc > 2 ? argv[2] : nullptr, environ);
    int input = STDIN_FILENO;
    Gateway gateway{environ, descriptor_body(input), standard_page()};
    return run_request(argv[0], gateway);
}
