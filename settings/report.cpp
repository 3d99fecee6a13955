#include "settings/report.h"

#include <algorithm>
#include <string>
#include <utility>

#include "form/page.h"
#include "settings/check.h"
#include "settings/file.h"

namespace {

std::string value_of(const Settings& s, std::string_view name) {
    if (name == "debug") return s.debug_on ? "yes" : "no";
    if (name == "timeout") return std::to_string(s.timeout);
    if (name == "max_form") return std::to_string(s.max_form);
    if (name == "spool_max") return std::to_string(s.spool_max);
    if (name == "spool_days") return std::to_string(s.spool_days);
    if (name == "password") return s.password.empty() ? "" : "(set, not shown)";
    if (name == "state") return state_shown(s.state);
    if (name == "archive") return archive_shown(s.archive);
    for (const auto& [secret_name, secret] :
         {std::pair{"captcha_secret", s.captcha_secret},
          std::pair{"oauth_client_secret", s.oauth_client_secret},
          std::pair{"oauth_refresh_token", s.oauth_refresh_token},
          std::pair{"webhook_secret", s.webhook_secret}})
        if (name == secret_name) return secret.empty() ? "" : "(set, not shown)";
    return std::string(s.*text_setting(name));
}

}  // namespace

int report_settings(const char* path, ExtraReport extra) {
    Settings settings = settings::built_in;
    SettingLines lines{};
    // The settings point into it until the end.
    // cppcheck-suppress variableScope
    std::string storage;
    std::string out;
    if (path) {
        const std::string problem = load_settings(path, storage, settings, lines);
        if (!problem.empty()) {
            write_all(1, "settings error: " + problem + "\n");
            return 1;
        }
        out = std::string("settings file: ") + path + "\n";
    } else {
        out = "settings file: none (VESTRANO_CONFIG is not set)\n";
    }
    for (std::size_t i = 0; i < SETTING_NAMES.size(); ++i) {
        const std::string_view name = SETTING_NAMES[i];
        std::string line = std::string(name) + " = " + value_of(settings, name);
        line.resize(std::max<std::size_t>(line.size() + 2, 40), ' ');
        out += line + (lines[i] ? "(line " + std::to_string(lines[i]) + ")\n" : "(build)\n");
    }
    if (!settings.oauth_token_url.empty())
        out += std::string("login: OAuth 2.0, the ") +
               (settings.oauth_refresh_token.empty() ? "client-credentials" : "refresh-token") +
               " grant at oauth_token_url; AUTH XOAUTH2 when the relay offers it, else AUTH "
               "OAUTHBEARER\n";
    if (settings.deliver == "after-answer")
        out +=
            "delivery: after the answer, from the spool: by the CGI run's own child, which the "
            "web server lets go on, or by the FastCGI pool's sender; what cannot go yet waits "
            "for --flush\n";
    std::string line;
    const bool good = !extra || extra(settings, line);
    write_all(1, out + line);
    return good ? 0 : 1;
}
