// The persistent mode: one process, its workers pre-forked, answers many
// requests as FastCGI, each exactly as a CGI run would answer it.
#pragma once

// Whether the program is to be a FastCGI responder: --fastcgi ADDRESS among
// the arguments, or a listening socket on standard input.
bool wants_fastcgi(int argc, char** argv);

// "vestrano.cgi [--fastcgi unix:PATH|HOST:PORT] [--workers N]
// [--max-requests N]": serves until SIGTERM; the exit status, 0 or 1 for
// arguments or a socket that cannot work (said on standard error).
int serve_fastcgi(int argc, char** argv);
