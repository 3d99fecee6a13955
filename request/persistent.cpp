#include "request/persistent.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fastcgi/handoff.h"
#include "fastcgi/listener.h"
#include "fastcgi/responder.h"
#include "fastcgi/workers.h"
#include "form/page.h"
#include "form/text.h"
#include "log/log.h"
#include "metrics/pool.h"
#include "request/after_answer.h"
#include "request/cycle.h"
#include "request/environment.h"
#include "settings/file.h"

extern char** environ;

namespace {

struct Options {
    std::string_view address;  // empty: the socket on standard input
    long workers = 0;          // 0: one per core (at most 8), one for a spawner
    long max_requests = 0;     // 0: no limit
};

// What each worker keeps from one request to the next: only what no request
// can leave a trace in.
struct Worker {
    const char* argv0;
    int listener;
    Handoff handoff;  // the pool's: kept connections a retiring worker passes on
    ResponderLimits limits;
    TlsReuse tls;           // empty when the worker is forked
    TokenKeeper tokens;     // so are these
    RelayKeeper relays;     // and this, closed before the TLS it runs over
    ArchiveKeeper archive;  // opened at the first form kept
    RedisKeeper redis;      // and the state's Redis connection, at the first check
    int sender = -1;        // the pool's sender's wake: its pipe's write end
    int wake = -1;          // and the read end, the sender's own
    PoolMetrics* metrics;   // shared by the pool; none when it could not be mapped
    ProcessSlot* slot;      // this process's among them, taken as it starts
};

void count_log_record(void* metrics, const LogRecord& record) {
    count_record(*static_cast<PoolMetrics*>(metrics), record);
}

// This process counts in the pool's counters from now on.
void join_metrics(Worker& worker, bool serving) {
    if (!worker.metrics) return;
    worker.slot = take_process_slot(*worker.metrics, serving);
    listen_to_log(count_log_record, worker.metrics);
}

void answer_request(void* state, char* const* envp, BodySource body, Page& page) {
    Worker& worker = *static_cast<Worker*>(state);
    Gateway gateway{read_environment(envp), body,           page, &worker.tls,
                    &worker.tokens,         &worker.relays, true, worker.sender};
    gateway.archive = &worker.archive;
    gateway.redis = &worker.redis;
    gateway.metrics = worker.metrics;
    if (worker.metrics) ++worker.metrics->requests;
    if (worker.slot) worker.slot->busy = 1;
    run_request(worker.argv0, gateway);
    if (worker.slot) worker.slot->busy = 0;
}

// A kept relay connection closes once its idle time is up, also while the
// worker waits for a request.
Deadline tend_relay(void* state, std::size_t connections) {
    Worker& worker = *static_cast<Worker*>(state);
    if (worker.slot) worker.slot->connections = static_cast<long>(connections);
    RelayKeeper& relays = worker.relays;
    close_idle_relay(relays);
    return kept_relay_due(relays);
}

int work(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    enter_program_directory(worker.argv0);
    join_metrics(worker, true);
    const int status = serve_requests(worker.listener, worker.handoff, worker.limits,
                                      answer_request, &worker, tend_relay);
    close_kept_relay(worker.relays);  // the worker ends: QUIT
    leave_process_slot(worker.slot);
    return status;
}

int send(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    // Where the workers are: a settings file's relative paths mean the same.
    enter_program_directory(worker.argv0);
    join_metrics(worker, false);
    const int status = run_sender(worker.wake);
    leave_process_slot(worker.slot);
    return status;
}

int refuse(const std::string& why) {
    write_all(STDERR_FILENO, "vestrano: " + why + "\n");
    return 1;
}

// A count from 1 to most, or 0 for one that is not.
long count(std::string_view digits, long most) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    const long n = text::leading_number(digits, 10);
    return n >= 1 && n <= most ? n : 0;
}

bool read_options(int argc, char** argv, Options& options, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name(argv[i]);
        if (name != "--fastcgi" && name != "--workers" && name != "--max-requests") {
            why = "unknown argument " + std::string(name);
            return false;
        }
        if (i + 1 >= argc) {
            why = std::string(name) + " needs a value";
            return false;
        }
        const std::string_view value(argv[++i]);
        if (name == "--fastcgi") {
            options.address = value;
        } else if (name == "--workers") {
            options.workers = count(value, 64);
            if (options.workers == 0) why = "--workers takes a number from 1 to 64";
        } else {
            options.max_requests = count(value, 999999999);
            if (options.max_requests == 0) why = "--max-requests takes a number from 1";
        }
        if (!why.empty()) return false;
    }
    return true;
}

// The time-out of the settings the responder starts with (its own
// VESTRANO_CONFIG, else the build's): each request's own settings are
// known only once its parameters have come.
long responder_timeout() {
    Settings settings = settings::built_in;
    const char* path = read_environment(environ).settings_file;
    std::string storage;
    SettingLines lines{};
    if (path && !load_settings(path, storage, settings, lines).empty())
        return settings::built_in.timeout;
    return settings.timeout;
}

// Whether systemd passed the socket (and then names this process): a
// spawner that hands one request at a time to each copy (mod_fcgid,
// lighttpd's bin-path) passes it on standard input without saying so.
bool from_systemd() {
    const char* pid = environment_value(environ, "LISTEN_PID");
    return pid && text::leading_number(pid, 10) == static_cast<long>(::getpid());
}

}  // namespace

bool wants_fastcgi(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--fastcgi") return true;
    return listening_on_standard_input();
}

int serve_fastcgi(int argc, char** argv) {
    Options options;
    std::string why;
    if (!read_options(argc, argv, options, why)) return refuse(why);
    int listener = STDIN_FILENO;
    if (!options.address.empty()) {
        listener = open_listener(options.address, why);
        if (listener < 0) return refuse(std::string(options.address) + ": " + why);
    }
    // Each copy a spawner starts gets one request at a time: one worker.
    const long default_count = options.address.empty() && !from_systemd() ? 1 : default_workers();
    const long workers = options.workers > 0 ? options.workers : default_count;
    Worker worker{argv[0], listener, {}, {responder_timeout(), options.max_requests, workers},
                  {},      {},       {}, {},
                  {},      -1,       -1, open_pool_metrics(listener),
                  nullptr};
    // Without it a retiring worker closes its kept connections, as before.
    static_cast<void>(open_handoff(worker.handoff));
    // The pool's sender delivers what the workers spool to answer at once.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return refuse("no pipe for the sender");
    static_cast<void>(::fcntl(wake[1], F_SETFL, O_NONBLOCK));
    worker.wake = wake[0];
    worker.sender = wake[1];
    return run_workers(static_cast<int>(workers), work, &worker, send);
}
