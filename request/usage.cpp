/*
 * Holds the text the program prints about itself in a shell, and turns away a call it cannot read
 * by printing that text after the reason.
 */
#include "request/usage.h"

#include <unistd.h>

#include "form/page.h"
#include "settings.h"

// A const at namespace scope is private to its file by default; the extern declaration in usage.h,
// included above, is what lets other files link to it.
const std::string_view usage_text =
    "usage:\n"
    "  vestrano.cgi                  one request, as a web server runs a CGI\n"
    "  vestrano.cgi --check [FILE]   the settings in force, and their errors\n"
    "  vestrano.cgi --flush [FILE]   one attempt at each message in the spool\n"
    "  vestrano.cgi --status [FILE]  the spool, the state store, the archive: is all well?\n"
    "  vestrano.cgi --archive list|show|export|erase|purge ...\n"
    "                                the kept forms (--archive alone says more)\n"
    "  vestrano.cgi --fastcgi ADDRESS [--workers N] [--max-requests N]\n"
    "                                a FastCGI responder on unix:PATH or HOST:PORT,\n"
    "                                or on the listening socket on standard input\n"
    "  vestrano.cgi --help | --version\n"
    "FILE: the settings file; without it VESTRANO_CONFIG's, else the build's.\n"
    "--workers: the processes that answer (1 to 64; by default one per core, at\n"
    "most 8); --max-requests: how many each answers before a new one takes over.\n"
    "See vestrano.cgi(8).\n";

std::string version_line() {
    return "vestrano " + std::string(settings::version) + "\n";
}

// It does not exit itself: the caller must pass the 2 on as the exit status.
int refuse_call(std::string_view why) {
    write_all(STDERR_FILENO, "vestrano: " + std::string(why) + "\n" + std::string(usage_text));
    return 2;
}
