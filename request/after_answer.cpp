#include "request/after_answer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "form/page.h"
#include "settings/file.h"
#include "smtp/wait.h"
#include "spool/flush.h"
#include "spool/webhooks.h"

namespace {

// A wait for the next wake when nothing kept needs one sooner.
constexpr long SENDER_WAIT_SECONDS = 3600;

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
    static_cast<void>(deliver_webhooks(settings, path));
    if (child == 0) ::_exit(0);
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
    for (;;) {
        const Deadline due = kept_relay_due(relays);
        const Wait woken =
            wait_for(wake, POLLIN, due != 0 ? due : deadline_after(SENDER_WAIT_SECONDS), -1);
        if (woken == Wait::abandoned) break;
        close_idle_relay(relays);
        if (woken == Wait::timeout) continue;
        bool ended = false;
        for (const std::string& path : woken_for(wake, ended)) {
            std::string storage;
            Settings settings;
            if (settings_of(path, storage, settings) && !settings.spool.empty()) {
                drain_spool(settings, path, reuse);
                static_cast<void>(deliver_webhooks(settings, path, &tls));
            }
        }
        if (ended) break;
    }
    close_kept_relay(relays);
    return 0;
}
