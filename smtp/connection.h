// The one connection of a request: TCP to the mail server the form names.
#pragma once

#include <string_view>

#include "form/descriptor.h"
#include "smtp/wait.h"

using Socket = Descriptor;

// Resolves the server (a numeric IPv4 address only through its reverse
// entry) and connects to the port of the services entry "mail" or 25,
// within the deadline and unless SIGTERM comes. On failure it writes its one
// failure line and returns no socket. The socket is non-blocking.
Socket ConnectMailServerSocket(std::string_view servidor, Deadline deadline);

// Ends a connection that SIGTERM abandoned with a reset, so that the server
// drops whatever part of a message it holds instead of waiting for more.
void reset_connection(const Socket& socket);
