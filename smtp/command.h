// Sending one command and reading the server's answer to it.
#pragma once

#include <string_view>

// Sends the command whole and reads one reply.
std::string_view comunica(int hSocket, std::string_view comando);

// Sends the command whole and reads replies until one ends a line (more than
// 2 characters, the last two CR LF), or "ERROR" or "TIMEOUT"; returns it.
std::string_view comunicalinea(int hSocket, std::string_view comando);
