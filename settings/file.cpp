#include "settings/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "form/text.h"

namespace {

// Far beyond any site's settings; a larger file is no settings file.
constexpr off_t FILE_MOST = 65536;

// Stores a value that setting_problem has found good.
void apply(Settings& settings, std::string_view name, std::string_view value) {
    // Any value but "yes", in either case, turns debugging off.
    if (name == "debug") settings.debug_on = text::equals_ignore_case(value, "yes");
    // The real upper limits were applied by setting_problem, so the wide ones here and below cut
    // nothing.
    if (name == "timeout")
        settings.timeout = static_cast<long>(text::whole_number(value, LONG_MAX));
    if (name == "max_form") settings.max_form = text::whole_number(value, ULONG_MAX);
    if (name == "spool_max") settings.spool_max = text::whole_number(value, ULONG_MAX);
    if (name == "spool_days")
        settings.spool_days = static_cast<long>(text::whole_number(value, LONG_MAX));
    // Null for debug and the four numbers stored above. Other numeric settings, such as max_links
    // and relay_keep, stay text.
    if (std::string_view Settings::*const member = text_setting(name)) settings.*member = value;
}

std::string_view trim(std::string_view s) {
    // Removes the '\r' of a CRLF line end first, so that blanks standing before it are trimmed as
    // well.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return text::trim_blanks(s);
}

// Reads errno, so it must be called before anything else can change it; load_settings builds its
// message before closing the file.
std::string system_error(const char* path, const char* what) {
    return std::string(path) + ": " + what + ": " + std::strerror(errno);
}

// What is kept there decides who may post and what may be used once: a
// directory others may write (a 1777 one among them) lets them plant or
// change it. One that is not there yet is the request's to find.
std::string state_directory_problem(std::string_view state) {
    if (state.empty() || is_redis_state(state)) return {};
    const std::string dir(state);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) == 0) return {};
    char mode[8];
    static_cast<void>(
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777)));
    return "state directory " + dir + ": others may write it (mode " + mode + "); chmod o-w " +
           dir + ", or make it the web server's own, mode 0700";
}

}  // namespace

std::string_view Settings::*text_setting(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view Settings::*> TEXTS[] = {
        {"servers", &Settings::servers},
        {"recipients", &Settings::recipients},
        {"sender", &Settings::sender},
        {"referers", &Settings::referers},
        {"honeypot", &Settings::honeypot},
        {"templates", &Settings::templates},
        {"relay", &Settings::relay},
        {"tls", &Settings::tls},
        {"ca", &Settings::ca},
        {"redirect", &Settings::redirect},
        {"required", &Settings::required},
        {"spool", &Settings::spool},
        {"log", &Settings::log},
        {"user", &Settings::user},
        {"password", &Settings::password},
        {"captcha", &Settings::captcha},
        {"captcha_secret", &Settings::captcha_secret},
        {"captcha_url", &Settings::captcha_url},
        {"captcha_ca", &Settings::captcha_ca},
        {"captcha_score", &Settings::captcha_score},
        {"captcha_action", &Settings::captcha_action},
        {"state", &Settings::state},
        {"rate_limit", &Settings::rate_limit},
        {"max_links", &Settings::max_links},
        {"blocked", &Settings::blocked},
        {"aliases", &Settings::aliases},
        {"cc", &Settings::cc},
        {"bcc", &Settings::bcc},
        {"oauth_token_url", &Settings::oauth_token_url},
        {"oauth_client_id", &Settings::oauth_client_id},
        {"oauth_client_secret", &Settings::oauth_client_secret},
        {"oauth_scope", &Settings::oauth_scope},
        {"oauth_refresh_token", &Settings::oauth_refresh_token},
        {"relay_keep", &Settings::relay_keep},
        {"deliver", &Settings::deliver},
        {"webhooks", &Settings::webhooks},
        {"webhook_secret", &Settings::webhook_secret},
        {"webhook_ca", &Settings::webhook_ca},
        {"archive", &Settings::archive},
        {"archive_days", &Settings::archive_days},
        {"archive_viewers", &Settings::archive_viewers},
        {"archive_addresses", &Settings::archive_addresses},
        {"state_prefix", &Settings::state_prefix},
        {"metrics_from", &Settings::metrics_from}};
    for (const auto& [text_name, member] : TEXTS)
        if (name == text_name) return member;
    return nullptr;
}

// The lines array must come in zeroed, since 0 means not given yet; afterwards it tells on which
// line each setting stood. Empty text is valid and changes nothing.
std::string parse_settings(std::string_view text, std::string_view where, Settings& settings,
                           SettingLines& lines) {
    // Every value a view into the text: a good file costs no allocation.
    const auto problem_at = [where](int number, const std::string& why) {
        return std::string(where) + ":" + std::to_string(number) + ": " + why;
    };
    // The count goes up for blank and comment lines too, so it matches what an editor shows.
    for (int number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // A last line without a newline leaves the text empty, which ends the loop after that line
        // is handled.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A '#' starts a comment only at the front of a line; in "password=a#b" it belongs to the
        // value.
        if (line.empty() || line.front() == '#') continue;
        // A file name or an address would end there for the system.
        if (line.find('\0') != std::string_view::npos)
            return problem_at(number, "a NUL byte in the line");
        // Only the first '=' separates, so "password=a=b" gives the value "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return problem_at(number, "no '=' in \"" + std::string(line) + "\"");
        const std::string_view name = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        // Must stay ahead of the index: an unknown name returns here, and so never reaches the
        // lines array with an index past the last name.
        if (const std::string problem = setting_problem(name, value); !problem.empty())
            return problem_at(number, problem);
        const std::size_t index = setting_index(name);
        if (lines[index] != 0)
            return problem_at(number, "\"" + std::string(name) +
                                          "\" is given twice, first on line " +
                                          std::to_string(lines[index]));
        apply(settings, name, value);
        lines[index] = number;
    }
    return {};
}

std::string load_settings(const char* path, std::string& storage, Settings& settings,
                          SettingLines& lines) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(path, "cannot open");
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = system_error(path, "cannot read");
    } else if (!S_ISREG(st.st_mode) || st.st_size > FILE_MOST) {
        problem = std::string(path) + ": not a settings file (a plain file of 64 KiB at most)";
    } else {
        storage.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t got = storage.empty() ? 0 : ::read(fd, storage.data(), storage.size());
        if (got != static_cast<ssize_t>(storage.size()))
            problem = system_error(path, "cannot read");
    }
    ::close(fd);
    if (!problem.empty()) return problem;
    problem = parse_settings(storage, path, settings, lines);
    if (!problem.empty()) return problem;
    problem =
        combination_problem(settings.tls, !settings.user.empty() || !settings.password.empty());
    if (!problem.empty()) return std::string(path) + ": " + problem;
    problem = guard_problem(settings.captcha, settings.captcha_secret, settings.state,
                            settings.rate_limit);
    if (problem.empty()) problem = delivery_problem(settings.deliver, settings.spool);
    if (problem.empty())
        problem = webhook_problem(settings.webhooks, settings.webhook_secret, settings.spool);
    if (problem.empty()) problem = archive_problem(settings.archive, settings.archive_viewers);
    if (problem.empty())
        problem = oauth_problem(settings.oauth_token_url, settings.oauth_client_id,
                                settings.password, settings.user, settings.relay);
    if (!problem.empty()) return std::string(path) + ": " + problem;
    problem = state_directory_problem(settings.state);
    if (!problem.empty()) return std::string(path) + ": " + problem;
    // As msmtp has it: a password is for the owner and the web server's group.
    const char* secret = nullptr;
    for (const char* name : {"password", "captcha_secret", "oauth_client_secret",
                             "oauth_refresh_token", "webhook_secret"})
        if (!secret && lines[setting_index(name)] != 0) secret = name;
    const std::optional<RedisPlace> redis = redis_place(settings.state);
    if (!secret && lines[setting_index("state")] != 0 && redis && !redis->password.empty())
        secret = "password in its state URL";
    if (!secret && lines[setting_index("archive")] != 0 && archive_has_password(settings.archive))
        secret = "password in its archive URL";
    if (secret && (st.st_mode & S_IRWXO) != 0) {
        char mode[8];
        static_cast<void>(
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777)));
        return std::string(path) + ": holds a " + secret +
               ", yet others may read or write it (mode " + mode + "); chmod o-rwx " + path;
    }
    return {};
}

const char* settings_path(const char* named) {
    // A name that is null or empty falls back to the configured path, and null is returned when
    // that is empty too. The path is handed on as a C string, so the configured view must end in a
    // NUL.
    if (named && *named) return named;
    return settings::config.empty() ? nullptr : settings::config.data();
}
