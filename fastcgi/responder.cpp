#include "fastcgi/responder.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "form/signals.h"

namespace {

volatile std::sig_atomic_t stop_asked = 0;

void ask_to_stop(int) {
    stop_asked = 1;
}

// libfcgi counts in int.
constexpr std::size_t MOST_AT_ONCE = INT_MAX;

// The page's bytes reach the web server as they are written, as a CGI's do.
void write_stream(FCGX_Stream* stream, std::string_view bytes) {
    if (bytes.empty()) return;  // an empty record would end the stream
    do {
        const std::size_t piece = std::min(bytes.size(), MOST_AT_ONCE);
        if (FCGX_PutStr(bytes.data(), static_cast<int>(piece), stream) < 0) return;
        bytes.remove_prefix(piece);
    } while (!bytes.empty());
    static_cast<void>(FCGX_FFlush(stream));
}

void write_out(void* to, std::string_view bytes) {
    write_stream(static_cast<FCGX_Request*>(to)->out, bytes);
}

void write_errors(void* to, std::string_view bytes) {
    write_stream(static_cast<FCGX_Request*>(to)->err, bytes);
}

long read_in(void* from, char* buffer, std::size_t size) {
    return FCGX_GetStr(buffer, static_cast<int>(std::min(size, MOST_AT_ONCE)),
                       static_cast<FCGX_Request*>(from)->in);
}

// SIGTERM is let in only while the worker waits for a request, so that no
// read or write of a request ever sees it and none waits unseen.
bool next_request(FCGX_Request& request, const sigset_t& waiting_mask) {
    for (;;) {
        if (stop_asked) return false;
        // A connection the web server keeps open brings the next request, and
        // libfcgi reads nothing else until it closes.
        pollfd ready{request.ipcFd >= 0 ? request.ipcFd : request.listen_sock, POLLIN, 0};
        const int n = ::ppoll(&ready, 1, nullptr, &waiting_mask);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        // Another worker may have taken the connection: the socket does not
        // block, and the accept then fails and the wait begins again.
        if (FCGX_Accept_r(&request) >= 0) return true;
    }
}

void answer_accepted(FCGX_Request& request, Answerer answer, void* state) {
    // The web server's connection: its hang-up abandons the request.
    Page page{write_out, write_errors, &request, nullptr, request.ipcFd};
    answer(state, request.envp, BodySource{read_in, &request}, page);
    FCGX_Finish_r(&request);
}

bool never_blocks(int listener) {
    const int flags = ::fcntl(listener, F_GETFL);
    return flags >= 0 && ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int serve_requests(int listener, long max_requests, Answerer answer, void* state) {
    const sigset_t waiting_mask = catch_while_waiting(SIGTERM, ask_to_stop);
    FCGX_Request request;
    if (!never_blocks(listener) || FCGX_InitRequest(&request, listener, 0) != 0) return 1;
    for (long answered = 0; max_requests == 0 || answered < max_requests; ++answered) {
        if (!next_request(request, waiting_mask)) break;
        answer_accepted(request, answer, state);
    }
    FCGX_Free(&request, 1);
    return 0;
}

long serve_waiting(int listener, Answerer answer, void* state) {
    FCGX_Request request;
    if (!never_blocks(listener) || FCGX_InitRequest(&request, listener, 0) != 0) return 0;
    long answered = 0;
    for (; FCGX_Accept_r(&request) >= 0; ++answered) answer_accepted(request, answer, state);
    FCGX_Free(&request, 1);
    return answered;
}
