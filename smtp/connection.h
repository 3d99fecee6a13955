// The one connection of a request: TCP to the mail server the form names,
// or to the relay of the settings.
#pragma once

#include <string_view>

#include "form/descriptor.h"
#include "form/page.h"
#include "smtp/relay.h"
#include "smtp/wait.h"

using Socket = Descriptor;

// Resolves the server (a numeric IPv4 address only through its reverse
// entry) and connects to the port of the services entry "mail" or 25,
// within the deadline and unless the web server gives up. On failure it
// writes its one failure line into the page and returns no socket. The socket is non-blocking.
Socket connect_mail_server(std::string_view server, Deadline deadline, Page& page);

// Resolves the host (IPv6 and IPv4) and tries each address in turn until
// one connects, within the deadline and unless the web server gives up. On
// failure it writes the failure line of a connection into the page and returns no socket.
Socket connect_relay(const RelayAddress& relay, Deadline deadline, Page& page);

// The same without a page: resolved tells whether the name had addresses.
Socket connect_host(const RelayAddress& host, Deadline deadline, int hangup, bool& resolved);

// Makes the socket's close a reset, so that the server drops whatever part
// of a message it holds instead of waiting for more.
void reset_connection(int fd);
