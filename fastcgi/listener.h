// The socket a FastCGI responder accepts the web server's connections on:
// handed over on standard input (systemd's StandardInput=socket, lighttpd's
// bin-path, Apache's mod_fcgid), or opened from an address.
#pragma once

#include <string>
#include <string_view>

// Whether standard input is a listening socket.
bool listening_on_standard_input();

// Opens "unix:PATH" (a stale socket file at PATH is replaced; anything else
// there is left alone) or "HOST:PORT"; the descriptor, or -1 with why set.
int open_listener(std::string_view address, std::string& why);
