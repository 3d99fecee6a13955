#include "fastcgi/workers.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace {

pid_t start_worker(WorkerMain work, void* argument, const sigset_t& own_mask) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A worker whose parent is gone finishes its request and ends.
        static_cast<void>(::prctl(PR_SET_PDEATHSIG, SIGTERM));
        if (::getppid() != parent) std::_Exit(0);
        // SIGTERM stays held until the worker has its own handler: one that
        // comes sooner waits for the worker's first wait, and ends it there.
        sigset_t held = own_mask;
        sigaddset(&held, SIGTERM);
        static_cast<void>(sigprocmask(SIG_SETMASK, &held, nullptr));
        // The worker takes SIGTERM for itself; SIGINT at a terminal is the parent's.
        static_cast<void>(std::signal(SIGINT, SIG_IGN));
        std::_Exit(work(argument));
    }
    return pid;
}

// What the workers that ended since the last look did.
struct Ended {
    bool good = true;      // false: one could not start at all, which a replacement would repeat
    bool crashed = false;  // one was killed: a replacement waits a little
};

// Reaps every worker that has ended. The helper's end is told apart.
Ended reap(std::vector<pid_t>& workers, int& replace, pid_t& helper) {
    Ended seen;
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        workers.erase(std::remove(workers.begin(), workers.end(), ended), workers.end());
        seen.crashed = seen.crashed || WIFSIGNALED(status);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            seen.good = false;
        else if (ended == helper)
            helper = 0;
        else
            ++replace;
    }
    return seen;
}

}  // namespace

int default_workers() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp(cores, 1L, 8L));
}

int run_workers(int count, WorkerMain work, void* argument, WorkerMain helper) {
    // The parent only waits for these, taken in turn, never by a handler.
    sigset_t awaited;
    sigemptyset(&awaited);
    for (const int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&awaited, signal);
    sigset_t own_mask;
    static_cast<void>(sigprocmask(SIG_BLOCK, &awaited, &own_mask));
    std::vector<pid_t> workers;
    bool stopping = false;
    pid_t helping = 0;  // the helper's process, 0 while it has none
    for (int replace = count;;) {
        for (; replace > 0 && !stopping; --replace) {
            const pid_t pid = start_worker(work, argument, own_mask);
            if (pid > 0) workers.push_back(pid);
        }
        if (helper && helping == 0 && !stopping) {
            helping = start_worker(helper, argument, own_mask);
            if (helping > 0) workers.push_back(helping);
        }
        if (workers.empty()) break;
        const int signal = sigwaitinfo(&awaited, nullptr);
        if (signal == SIGCHLD) {
            const Ended seen = reap(workers, replace, helping);
            if (!seen.good && !stopping) {
                stopping = true;
                for (const pid_t pid : workers) static_cast<void>(::kill(pid, SIGTERM));
            }
            // A worker that dies as it starts must not spin the parent; one
            // that retired (--max-requests) is replaced at once, as the
            // connections it passed on wait for a worker.
            if (seen.crashed) static_cast<void>(::usleep(10000));
        } else if ((signal == SIGTERM || signal == SIGINT) && !stopping) {
            stopping = true;
            for (const pid_t pid : workers) static_cast<void>(::kill(pid, SIGTERM));
        }
    }
    return 0;
}
