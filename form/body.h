// The body of one request, as the web server hands it over: standard input
// for a CGI, the FastCGI request's stream otherwise.
#pragma once

#include <cstddef>

// Where the body is read from: read puts at most size bytes of it into
// buffer and returns their count, 0 at its end or -1 for a failure.
struct BodySource {
    long (*read)(void* from, char* buffer, std::size_t size);
    void* from;
};

// The body on a descriptor (a CGI's standard input), which must outlive the
// source.
BodySource descriptor_body(int& fd);
