#include "request/after_answer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

#include "form/page.h"
#include "https/client.h"
#include "settings/file.h"
#include "smtp/tls.h"
#include "smtp/wait.h"
#include "spool/flush.h"
#include "spool/webhooks.h"

namespace {

// A wait for the next wake when nothing kept needs one sooner.
constexpr long SENDER_WAIT_SECONDS = 3600;
// A CGI run's child waits this long at most for its webhooks' first retry
// (5 s), rather than leave it to the timer's next --flush.
constexpr long CHILD_RETRY_WAIT = 10;

// The child's standard streams: nothing more reaches the web server.
void let_go_of_web_server() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) static_cast<void>(::dup2(null, fd));
    ::close(null);
}

// The settings of a settings file's path ("" for the built-in ones); false
// when they cannot be read, and the message waits for the timer's --flush.
bool settings_of(const std::string& path, std::string& storage, Settings& settings) {
    settings = settings::built_in;
    SettingLines lines{};
    return path.empty() || load_settings(path.c_str(), storage, settings, lines).empty();
}

// The paths of the wake lines that came, each once.
std::set<std::string> woken_for(int wake, bool& ended) {
    std::set<std::string> paths;
    std::string lines;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(wake, buffer, sizeof buffer)) > 0)
        lines.append(buffer, static_cast<std::size_t>(got));
    ended = got == 0;  // every worker's end closed
    for (std::size_t end; (end = lines.find('\n')) != std::string::npos; lines.erase(0, end + 1))
        paths.insert(lines.substr(0, end));
    return paths;
}

// A settings file's webhooks' deliveries that are due, made; when its next
// one is due noted, so that the sender wakes for it.
void deliver_hooks_of(const std::string& path, const Settings& settings, TlsReuse& tls,
                      HttpKeeper& http, std::map<std::string, std::time_t>& due) {
    const std::time_t next = deliver_webhooks(settings, path, &tls, &http);
    if (next != 0)
        due[path] = next;
    else
        due.erase(path);
}

// The sender's next wake: a kept relay connection's end, or the first
// webhook due, or an hour.
Deadline next_wake(Deadline relay_due, const std::map<std::string, std::time_t>& hooks_due) {
    Deadline wake = relay_due != 0 ? relay_due : deadline_after(SENDER_WAIT_SECONDS);
    const std::time_t now = std::time(nullptr);
    for (const auto& [path, when] : hooks_due)
        wake = std::min(wake, deadline_after(std::max<long>(0, static_cast<long>(when - now))));
    return wake;
}

}  // namespace

void deliver_after_answer(int sender, const char* settings_file, const Settings& settings,
                          const std::string& name) {
    const std::string path = settings_file ? settings_file : "";
    if (sender >= 0) {
        // A full pipe already holds a wake for the sender to come to.
        static_cast<void>(write_all(sender, path + "\n"));
        return;
    }
    const pid_t child = ::fork();
    if (child > 0) return;
    if (child == 0) {
        static_cast<void>(::setsid());
        let_go_of_web_server();
    }
    // Without a child the run delivers it itself, its answer complete.
    if (!name.empty()) static_cast<void>(deliver_spooled(settings, path, name));
    const std::time_t next = deliver_webhooks(settings, path);
    if (child != 0) return;
    const std::time_t wait = next - std::time(nullptr);
    if (next != 0 && wait <= CHILD_RETRY_WAIT) {
        static_cast<void>(::sleep(static_cast<unsigned>(std::max<std::time_t>(wait, 0))));
        static_cast<void>(deliver_webhooks(settings, path));
    }
    ::_exit(0);
}

int run_sender(int wake) {
    // Told apart from the workers in ps and top.
    static_cast<void>(::prctl(PR_SET_NAME, "vestrano-send"));
    stop_on_sigterm();
    static_cast<void>(::fcntl(wake, F_SETFL, ::fcntl(wake, F_GETFL) | O_NONBLOCK));
    TlsReuse tls;
    TokenKeeper tokens;
    RelayKeeper relays;
    const DeliveryReuse reuse{&tls, &tokens, &relays};
    HttpKeeper http;                               // the webhooks' hosts
    std::map<std::string, std::time_t> hooks_due;  // by settings file
    for (;;) {
        const Wait woken = wait_for(wake, POLLIN, next_wake(kept_relay_due(relays), hooks_due), -1);
        if (woken == Wait::abandoned) break;
        close_idle_relay(relays);
        std::string storage;
        Settings settings;
        if (woken == Wait::timeout) {
            const std::time_t now = std::time(nullptr);
            const std::map<std::string, std::time_t> due = hooks_due;
            for (const auto& [path, when] : due) {
                if (when > now) continue;
                // Settings it can no longer read leave them to the timer's --flush.
                if (settings_of(path, storage, settings))
                    deliver_hooks_of(path, settings, tls, http, hooks_due);
                else
                    hooks_due.erase(path);
            }
            continue;
        }
        bool ended = false;
        for (const std::string& path : woken_for(wake, ended)) {
            if (settings_of(path, storage, settings) && !settings.spool.empty()) {
                drain_spool(settings, path, reuse);
                deliver_hooks_of(path, settings, tls, http, hooks_due);
            }
        }
        if (ended) break;
    }
    close_kept_relay(relays);
    return 0;
}
