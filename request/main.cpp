// Vestrano: turns a submitted HTML form into an e-mail message. A web server
// starts it once per request, as a CGI program, or once for many, as a
// FastCGI responder.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/shell.h"
#include "form/page.h"
#include "request/cycle.h"
#include "request/environment.h"
#include "request/persistent.h"
#include "request/usage.h"
#include "settings/report.h"
#include "smtp/wait.h"
#include "spool/flush.h"
#include "status/status.h"

extern char** environ;

int main(int argc, char** argv) {
    // A web server that starts a CGI names it in GATEWAY_INTERFACE, and then
    // neither the arguments nor standard input are anything but the request's.
    const bool under_web_server = std::getenv("GATEWAY_INTERFACE") != nullptr;
    // From the shell only: a web server passes a query string without '='
    // as arguments, so under one the arguments are never read.
    const bool from_shell = argc > 1 && !under_web_server;
    // The settings file named on the command line, else the one a request
    // would read.
    const auto settings_file = [&] {
        return argc > 2 ? argv[2] : read_environment(environ).settings_file;
    };
    const std::string_view first = from_shell ? argv[1] : "";
    if (first == "--help" || first == "-h") return write_all(1, usage_text) ? 0 : 1;
    if (first == "--version") return write_all(1, version_line()) ? 0 : 1;
    if ((first == "--check" || first == "--flush" || first == "--status") && argc > 3)
        return refuse_call(std::string(first) + " takes one settings file");
    if (first == "--check") return report_settings(settings_file(), report_archive);
    if (first == "--status") return report_status(settings_file());
    if (first == "--archive")
        return archive_command(argc - 2, argv + 2, read_environment(environ).settings_file);
    // A mail server or a visitor that hangs up must not kill the request:
    // the mail still goes out and the run still ends normally.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    if (!under_web_server && wants_fastcgi(argc, argv)) return serve_fastcgi(argc, argv);
    // A web server that gives up on the request sends SIGTERM: the mail
    // dialogue stops without completing a message, and the page still ends
    // with its template and closing comment.
    stop_on_sigterm();
    if (first == "--flush") return flush_spool(settings_file());
    // Nothing else is read from the shell: a request from it has no arguments.
    if (first == "--workers" || first == "--max-requests")
        return refuse_call(std::string(first) +
                           " is for a responder: with --fastcgi, or a listening socket on "
                           "standard input");
    if (from_shell) return refuse_call("unknown argument " + std::string(first));
    int input = STDIN_FILENO;
    Gateway gateway{read_environment(environ), descriptor_body(input), standard_page()};
    return run_request(argv[0], gateway);
}
