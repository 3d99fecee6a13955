// Run when a build is configured: each argument "name=value" is a setting
// the build would have, checked as a settings file's value is checked.
// Prints why the first bad one cannot work and exits 1.
#include <cstdio>
#include <string>
#include <string_view>

#include "form/text.h"
#include "settings/check.h"

int main(int argc, char** argv) {
    std::string_view tls, state, rate_limit, spool, deliver, archive, viewers;
    for (int i = 1; i < argc; ++i) {
        const std::string_view setting(argv[i]);
        const std::size_t eq = setting.find('=');
        const std::string_view name = setting.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : setting.substr(eq + 1);
        if (name == "tls") tls = value;
        if (name == "state") state = value;
        // A password is for the settings file, which the mode rules guard.
        if (name == "state" && redis_place(value) && !redis_place(value)->password.empty()) {
            std::fprintf(stderr, "VESTRANO_STATE: a password belongs in the settings file\n");
            return 1;
        }
        if (name == "archive" && archive_has_password(value)) {
            std::fprintf(stderr, "VESTRANO_ARCHIVE: a password belongs in the settings file\n");
            return 1;
        }
        if (name == "rate_limit") rate_limit = value;
        if (name == "spool") spool = value;
        if (name == "deliver") deliver = value;
        if (name == "archive") archive = value;
        if (name == "archive_viewers") viewers = value;
        const std::string problem = setting_problem(name, value);
        if (problem.empty()) continue;
        std::string variable = "VESTRANO_";
        for (const char c : name) variable.push_back(text::upper(c));
        std::fprintf(stderr, "%s: %s\n", variable.c_str(), problem.c_str());
        return 1;
    }
    if (const std::string problem = combination_problem(tls, false); !problem.empty()) {
        std::fprintf(stderr, "VESTRANO_TLS: %s\n", problem.c_str());
        return 1;
    }
    if (const std::string problem = guard_problem({}, {}, state, rate_limit); !problem.empty()) {
        std::fprintf(stderr, "VESTRANO_RATE_LIMIT: %s\n", problem.c_str());
        return 1;
    }
    if (const std::string problem = delivery_problem(deliver, spool); !problem.empty()) {
        std::fprintf(stderr, "VESTRANO_DELIVER: %s\n", problem.c_str());
        return 1;
    }
    if (const std::string problem = archive_problem(archive, viewers); !problem.empty()) {
        std::fprintf(stderr, "VESTRANO_ARCHIVE_VIEWERS: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}
