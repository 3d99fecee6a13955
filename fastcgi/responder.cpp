#include "fastcgi/responder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <list>
#include <numeric>
#include <string>
#include <vector>

#include "fastcgi/connection.h"
#include "fastcgi/handoff.h"
#include "fastcgi/records.h"
#include "form/signals.h"

namespace {

volatile std::sig_atomic_t stop_asked = 0;

void ask_to_stop(int) {
    stop_asked = 1;
}

// A kept connection waits this long for its next request: the web server is
// the side that closes an idle one (nginx after 60 s, Caddy after 2 min), so
// that it never sends a request onto a connection closing under it.
constexpr long KEPT_IDLE_SECONDS = 3600;
// Connections one worker holds at once; beyond, the others take them.
constexpr std::size_t MOST_CONNECTIONS = 64;
// A request's parameters are a CGI environment: far below this.
constexpr std::size_t MOST_HEAD = 4 << 20;
// A body is read whole before its request is answered, as nginx and Caddy
// read it before they pass it on: a visitor who stalls mid-body holds no
// worker from the others. Beyond this much held by one worker's
// connections at once, a request is answered as its body comes, within its
// deadline.
constexpr std::size_t MOST_READ_AHEAD = 16 << 20;

struct Worker {
    int listener;
    Handoff handoff;
    const ResponderLimits& limits;
    sigset_t mask;  // the worker's own, with SIGTERM let in: for every wait
    Answerer answer;
    void* state;
    Tender tend;
    std::list<Connection> connections;
    std::vector<pollfd> polling;  // each wait's, its room kept
};

// A management record: GET_VALUES answered, any other answered as unknown.
void answer_management(Connection& connection, const Worker& worker, const Record& found) {
    if (found.type == record::GET_VALUES) {
        send_bytes(connection, get_values_result(found.content, worker.limits.workers));
        return;
    }
    std::string out;
    const char body[8] = {static_cast<char>(found.type)};
    append_record(out, record::UNKNOWN_TYPE, 0, std::string_view(body, sizeof body));
    send_bytes(connection, out);
}

// The records the web server may send amid a request that are not its own:
// management records answered, a second BEGIN_REQUEST refused (no
// multiplexing), any other record of another request passed over. False
// for a record of the request itself.
bool answer_aside(Connection& connection, const Worker& worker, const Record& found,
                  unsigned request) {
    if (found.id == 0) {
        answer_management(connection, worker, found);
        return true;
    }
    if (found.id == request) return false;
    if (found.type == record::BEGIN_REQUEST) {
        std::string out;
        append_end_request(out, found.id, record::CANT_MPX_CONN);
        send_bytes(connection, out);
    }
    return true;  // any other record of another request is passed over
}

unsigned role_of(const Record& begin) {
    return static_cast<unsigned>(static_cast<unsigned char>(begin.content[0])) << 8 |
           static_cast<unsigned char>(begin.content[1]);
}

enum class Ready { not_yet, request, bad };

// The bytes read and not yet taken, of all the worker's connections.
std::size_t held(const Worker& worker) {
    return std::accumulate(
        worker.connections.begin(), worker.connections.end(), std::size_t{0},
        [](std::size_t bytes, const Connection& c) { return bytes + unread(c).size(); });
}

// Whether the connection's bytes hold a request to answer: its
// BEGIN_REQUEST, all of its parameters, and its body's end (or as much as
// the worker may hold).
// Records before the request are answered and taken meanwhile; each phase
// reached starts its deadline.
Ready request_ready(Connection& connection, const Worker& worker) {
    for (;;) {
        std::size_t size = 0;
        const std::string_view bytes = unread(connection);
        const std::optional<Record> begin = first_record(bytes, size);
        if (!begin) return Ready::not_yet;
        const bool begins = begin->type == record::BEGIN_REQUEST;
        if (begin->version != 1 || (begins && begin->content.size() != 8)) return Ready::bad;
        if (!begins || role_of(*begin) != record::RESPONDER) {
            // Before a request: a management record, what is left of one
            // that has ended, or a request for a role this is not.
            if (begins) {
                std::string out;
                append_end_request(out, begin->id, record::UNKNOWN_ROLE);
                send_bytes(connection, out);
            } else if (begin->id == 0) {
                answer_management(connection, worker, *begin);
            }
            connection.taken += size;
            continue;
        }
        if (connection.phase == Phase::idle) {
            connection.phase = Phase::begun;
            connection.deadline = deadline_after(worker.limits.timeout);
        }
        bool parameters_end = false;
        bool body_end = false;
        for (std::size_t at = size; !body_end;) {
            if (!parameters_end && at > MOST_HEAD) return Ready::bad;
            const std::optional<Record> next = first_record(bytes.substr(at), size);
            if (!next) break;
            at += size;
            if (next->id != begin->id) continue;
            if (next->type == record::PARAMS && !parameters_end) {
                parameters_end = next->content.empty();
            } else if (next->type == record::STDIN && parameters_end) {
                body_end = next->content.empty();
            } else {
                // An abort or a record out of place: the request learns of it.
                parameters_end = body_end = true;
            }
        }
        if (parameters_end && connection.phase == Phase::begun) {
            connection.phase = Phase::body;
            connection.deadline = deadline_after(worker.limits.timeout);
        }
        if (!parameters_end) return bytes.size() > MOST_HEAD ? Ready::bad : Ready::not_yet;
        // A body that stops short (its connection ended, its time up) is
        // answered too: as a cut form, nothing sent, in the log.
        const bool body_stopped = connection.ended || milliseconds_left(connection.deadline) == 0;
        return body_end || body_stopped || held(worker) > MOST_READ_AHEAD ? Ready::request
                                                                          : Ready::not_yet;
    }
}

// One request's way to its body and its page.
struct Exchange {
    Connection& connection;
    const Worker& worker;
    unsigned id;
    // Of an STDIN record, not yet read: a view into the connection's bytes,
    // which are read on only once it is empty.
    std::string_view pending;
    std::string writing;  // each write's records, its room kept
    bool body_over = false;
    bool errors_written = false;
};

long read_stdin(void* from, char* buffer, std::size_t size) {
    Exchange& exchange = *static_cast<Exchange*>(from);
    Connection& connection = exchange.connection;
    while (exchange.pending.empty() && !exchange.body_over) {
        const std::optional<Record> found = take_record(connection);
        if (!found) {
            // The body must come whole in time; a worker told to stop waits
            // no more. A body cut short is no form.
            if (fill(connection, connection.deadline, exchange.worker.mask, stop_asked) !=
                Fill::read)
                exchange.body_over = true;
            continue;
        }
        if (answer_aside(connection, exchange.worker, *found, exchange.id)) continue;
        if (found->type == record::STDIN) {
            exchange.pending = found->content;
            exchange.body_over = found->content.empty();
        } else {
            // An abort, or a record that has no place in a body.
            exchange.body_over = true;
            if (found->type != record::ABORT_REQUEST) connection.closing = true;
        }
    }
    const std::size_t n = std::min(size, exchange.pending.size());
    exchange.pending.copy(buffer, n);
    exchange.pending.remove_prefix(n);
    return static_cast<long>(n);
}

void write_stream(Exchange& exchange, unsigned char type, std::string_view bytes) {
    // An empty record would end the stream.
    std::string& out = exchange.writing;
    out.clear();
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), record::MOST_CONTENT);
        append_record(out, type, exchange.id, bytes.substr(0, piece));
        bytes.remove_prefix(piece);
    }
    // Each write reaches the web server at once, as a CGI's does.
    send_bytes(exchange.connection, out);
}

void write_out(void* to, std::string_view bytes) {
    write_stream(*static_cast<Exchange*>(to), record::STDOUT, bytes);
}

void write_errors(void* to, std::string_view bytes) {
    Exchange& exchange = *static_cast<Exchange*>(to);
    exchange.errors_written = exchange.errors_written || !bytes.empty();
    write_stream(exchange, record::STDERR, bytes);
}

// The request's parameters as an environment block; false for pairs that
// run past their record. The entries are "NAME=VALUE" strings, one after
// another in block, each ending in its NUL.
bool read_parameters(Connection& connection, const Exchange& exchange, std::string& block,
                     std::vector<char*>& envp) {
    // Most web servers send all parameters in one record: read in place.
    std::string_view stream;
    std::string joined;
    for (;;) {
        const std::optional<Record> found = take_record(connection);
        if (!found) return false;  // request_ready saw them all
        if (answer_aside(connection, exchange.worker, *found, exchange.id)) continue;
        if (found->type != record::PARAMS) return false;
        if (found->content.empty()) break;
        if (stream.empty()) {
            stream = found->content;
            continue;
        }
        if (joined.empty()) joined.assign(stream);
        stream = joined.append(found->content);
    }
    NameValues pairs;
    pairs.reserve(32);  // a web server's usual parameters
    if (!read_name_values(stream, pairs)) return false;
    // The pairs' bytes, with an '=' and a NUL each: room for all at once, so
    // that the entries stay where they are written.
    block.reserve(stream.size() + pairs.size() * 2);
    envp.reserve(pairs.size() + 1);
    for (const auto& [name, value] : pairs) {
        envp.push_back(block.data() + block.size());
        block.append(name).append(1, '=').append(value).append(1, '\0');
    }
    envp.push_back(nullptr);
    return true;
}

// Answers the request the connection holds, then keeps the connection for
// the next one or closes it (false).
bool answer_request(Connection& connection, const Worker& worker) {
    const std::optional<Record> begin = take_record(connection);
    const bool keep = (static_cast<unsigned char>(begin->content[2]) & record::KEEP_CONN) != 0;
    Exchange exchange{connection, worker, begin->id, {}, {}, false, false};
    std::string block;
    std::vector<char*> envp;
    if (!read_parameters(connection, exchange, block, envp)) return false;
    // The web server's connection: its hang-up abandons the request.
    Page page{write_out, write_errors, &exchange, nullptr, connection.socket.fd};
    worker.answer(worker.state, envp.data(), BodySource{read_stdin, &exchange}, page);
    std::string end;
    append_record(end, record::STDOUT, exchange.id, {});
    if (exchange.errors_written) append_record(end, record::STDERR, exchange.id, {});
    append_end_request(end, exchange.id, record::REQUEST_COMPLETE);
    send_bytes(connection, end);
    if (!keep || connection.broken || connection.closing) return false;
    connection.phase = Phase::idle;
    connection.deadline = deadline_after(KEPT_IDLE_SECONDS);
    return true;
}

void accept_connection(int listener, Worker& worker) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // another worker took it
    // A web server that reads no more of the page cannot hold the worker.
    const timeval limit{static_cast<std::time_t>(worker.limits.timeout), 0};
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
    Connection& connection = worker.connections.emplace_back(fd);
    connection.deadline = deadline_after(worker.limits.timeout);
    // A web server sends its request as it connects: no wait for it.
    read_more(connection);
}

// Answers one request of a connection that holds one, the connections
// taken in turn; drops those whose time is up or that can send no more.
// Whether one was answered.
bool answer_one(Worker& worker) {
    for (auto c = worker.connections.begin(); c != worker.connections.end();) {
        // What came while the worker was busy counts before a deadline does.
        if (milliseconds_left(c->deadline) == 0 && !c->ended) read_more(*c);
        const Ready ready = request_ready(*c, worker);
        if (ready == Ready::request) {
            // A kept connection's next turn comes after every other's.
            if (answer_request(*c, worker))
                worker.connections.splice(worker.connections.end(), worker.connections, c);
            else
                worker.connections.erase(c);
            return true;
        }
        const bool over = ready == Ready::bad || c->ended || milliseconds_left(c->deadline) == 0;
        c = over ? worker.connections.erase(c) : std::next(c);
    }
    return false;
}

// A connection another worker passed on as it retired: kept, as it was
// there, for the web server's next request.
void take_connection(Worker& worker) {
    const int fd = take_handed(worker.handoff);
    if (fd < 0) return;  // another worker took it
    Connection& connection = worker.connections.emplace_back(fd);
    connection.deadline = deadline_after(KEPT_IDLE_SECONDS);
    read_more(connection);
}

// Waits until the listener, the hand-off or a connection has something, the
// first deadline passes or SIGTERM comes; then reads what came. A worker
// that is not taking connections watches only those it holds.
void wait_for_more(Worker& worker, bool taking) {
    std::vector<pollfd>& ready = worker.polling;
    ready.clear();
    const bool room = taking && worker.connections.size() < MOST_CONNECTIONS;
    ready.push_back({room ? worker.listener : -1, POLLIN, 0});
    ready.push_back({room ? worker.handoff.take : -1, POLLIN, 0});
    Deadline first = deadline_after(3600);
    if (worker.tend)
        if (const Deadline due = worker.tend(worker.state, worker.connections.size()); due != 0)
            first = std::min(first, due);
    for (const Connection& c : worker.connections) {
        ready.push_back({c.socket.fd, POLLIN, 0});
        first = std::min(first, c.deadline);
    }
    const Deadline left = milliseconds_left(first);
    const timespec span = timespec_of(left);
    if (::ppoll(ready.data(), ready.size(), &span, &worker.mask) <= 0) return;
    std::size_t i = 2;
    for (Connection& c : worker.connections)
        if (ready[i++].revents != 0) read_more(c);
    if ((ready[0].revents & POLLIN) != 0) accept_connection(worker.listener, worker);
    if ((ready[1].revents & POLLIN) != 0) take_connection(worker);
}

// A connection between requests, with nothing of the next one read: a
// retiring worker passes it on (one the web server has not used yet too:
// it may be about to).
bool between_requests(const Connection& connection) {
    return connection.phase == Phase::idle && unread(connection).empty() && !connection.ended;
}

// Passes on each connection between requests (what is left of its last
// request taken first); one that cannot be passed closes, and the web
// server opens another.
void hand_over_idle(Worker& worker) {
    worker.connections.remove_if([&](Connection& connection) {
        if (connection.phase != Phase::idle ||
            request_ready(connection, worker) != Ready::not_yet || !between_requests(connection))
            return false;
        static_cast<void>(hand_over(worker.handoff, connection.socket.fd));
        return true;
    });
}

// Whether SIGTERM has come: a worker that always has a request ready never
// waits, so never takes it in a wait.
bool stop_pending() {
    if (stop_asked) return true;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// Told to stop: each request that has come whole is answered and its
// connection then closes; nothing more is waited for, nothing begun after
// is answered.
void answer_what_has_come(Worker& worker) {
    stop_asked = 1;
    for (auto c = worker.connections.begin(); c != worker.connections.end();
         c = worker.connections.erase(c)) {
        if (!c->ended) read_more(*c);
        c->closing = true;
        if (request_ready(*c, worker) == Ready::request)
            static_cast<void>(answer_request(*c, worker));
    }
}

bool never_blocks(int listener) {
    const int flags = ::fcntl(listener, F_GETFL);
    return flags >= 0 && ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int serve_requests(int listener, const Handoff& handoff, const ResponderLimits& limits,
                   Answerer answer, void* state, Tender tend) {
    Worker worker{listener, handoff, limits, catch_while_waiting(SIGTERM, ask_to_stop),
                  answer,   state,   tend,   {},
                  {}};
    if (!never_blocks(listener)) return 1;
    // Once it has answered its requests, the worker takes no new connection
    // but answers what has come on those it holds, and passes on the idle
    // ones: no visitor is dropped.
    bool recycling = false;
    for (long answered = 0;;) {
        if (stop_pending()) {
            answer_what_has_come(worker);
            break;
        }
        const bool one = answer_one(worker);
        if (one)
            recycling =
                recycling || (limits.max_requests != 0 && ++answered >= limits.max_requests);
        // Each connection goes as soon as it is between requests, so that a
        // busy web server cannot keep a retiring worker.
        if (recycling) hand_over_idle(worker);
        if (one) continue;
        if (recycling && worker.connections.empty()) break;
        wait_for_more(worker, !recycling);
    }
    return 0;
}

long serve_waiting(int listener, const ResponderLimits& limits, Answerer answer, void* state) {
    Worker worker{listener, {}, limits, catch_while_waiting(SIGTERM, ask_to_stop), answer, state,
                  nullptr,  {}, {}};
    if (!never_blocks(listener)) return 0;
    for (;;) {
        const std::size_t had = worker.connections.size();
        accept_connection(listener, worker);
        if (worker.connections.size() == had) break;
    }
    long answered = 0;
    while (!stop_asked) {
        if (answer_one(worker))
            ++answered;
        else if (worker.connections.empty())
            break;
        else
            wait_for_more(worker, false);
    }
    return answered;
}
