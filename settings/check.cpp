#include "settings/check.h"

#include <sys/stat.h>

#include <algorithm>

#include "form/fields.h"
#include "form/text.h"
#include "smtp/relay.h"

namespace {

constexpr unsigned long TIMEOUT_MOST = 3600;
constexpr unsigned long MAX_FORM_MOST = 1073741824;
constexpr unsigned long SPOOL_MAX_MOST = 1000000;
constexpr unsigned long SPOOL_DAYS_MOST = 365;

bool is_directory(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A redirect's target: a path of this site ("/thanks.html", not "//host"),
// or an http or https URL with a host; nothing a Location line or an
// attribute could be broken by.
bool is_redirect_target(std::string_view url) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
    }
    if (!url.empty() && url[0] == '/') return url.size() == 1 || url[1] != '/';
    const std::size_t scheme = text::equals_ignore_case(url.substr(0, 7), "http://")    ? 7
                               : text::equals_ignore_case(url.substr(0, 8), "https://") ? 8
                                                                                        : 0;
    // A host must follow.
    return scheme > 0 && url.size() > scheme && url.find_first_of("/?#", scheme) != scheme;
}

// Each ';'-separated entry names a field.
bool is_field_list(std::string_view list) {
    for (;;) {
        const std::size_t end = list.find(';');
        if (text::trim_blanks(list.substr(0, end)).empty()) return false;
        if (end == std::string_view::npos) return true;
        list.remove_prefix(end + 1);
    }
}

}  // namespace

std::size_t setting_index(std::string_view name) {
    return static_cast<std::size_t>(std::find(SETTING_NAMES.begin(), SETTING_NAMES.end(), name) -
                                    SETTING_NAMES.begin());
}

std::string setting_problem(std::string_view name, std::string_view value) {
    if (setting_index(name) == SETTING_NAMES.size())
        return "unknown name \"" + std::string(name) + "\"";
    if (name == "timeout" && text::whole_number(value, TIMEOUT_MOST) == 0)
        return "timeout \"" + std::string(value) + "\": a whole number of seconds from 1 to 3600";
    if (name == "max_form" && text::whole_number(value, MAX_FORM_MOST) == 0)
        return "max_form \"" + std::string(value) +
               "\": a whole number of bytes from 1 to 1073741824";
    // The sender goes into MAIL FROM and From as it stands.
    if (name == "sender" && value.find_first_of(" \t\r\n<>\"\\") != std::string_view::npos)
        return "sender \"" + std::string(value) +
               "\": an address has no white space, '<', '>', quotes or backslashes";
    if (name == "honeypot" && is_control_field(value))
        return "honeypot \"" + std::string(value) +
               "\" is a control field; name a field of its own";
    if (name == "templates" && !is_directory(value))
        return "templates \"" + std::string(value) + "\": no such directory";
    if (name == "relay" && !value.empty() && !relay_address(value, TlsMode::starttls))
        return "relay \"" + std::string(value) +
               "\": a host name, an IPv4 address or [IPv6], then perhaps :port";
    if (name == "tls" && !tls_mode(value))
        return "tls \"" + std::string(value) + "\": starttls, implicit or off";
    if (name == "redirect" && !value.empty() && !is_redirect_target(value))
        return "redirect \"" + std::string(value) +
               "\": an http:// or https:// URL, or a path beginning with one '/', without "
               "blanks, quotes, '<', '>', backslashes or bytes beyond ASCII";
    if (name == "required" && !value.empty() && !is_field_list(value))
        return "required \"" + std::string(value) + "\": ';'-separated field names, none empty";
    // The spool is looked for when a message needs it: a package makes it
    // where it installs, not where it is built.
    if (name == "spool" && !value.empty() && value.front() != '/')
        return "spool \"" + std::string(value) + "\": an absolute path";
    if (name == "spool_max" && text::whole_number(value, SPOOL_MAX_MOST) == 0)
        return "spool_max \"" + std::string(value) +
               "\": a whole number of messages from 1 to 1000000";
    if (name == "spool_days" && text::whole_number(value, SPOOL_DAYS_MOST) == 0)
        return "spool_days \"" + std::string(value) + "\": a whole number of days from 1 to 365";
    if (name == "log" && !value.empty() && value != "syslog" &&
        (value.front() != '/' || value.back() == '/'))
        return "log \"" + std::string(value) + "\": syslog, or the absolute path of a file";
    if (name == "ca" && !value.empty() && !is_file(value))
        return "ca \"" + std::string(value) + "\": no such file";
    return {};
}

std::string combination_problem(std::string_view tls, bool login) {
    if (login && tls == "off") return "a login needs TLS: tls is off";
#if !VESTRANO_OPENSSL
    if (tls != "off") return "this build has no TLS: tls must be off";
#endif
    return {};
}
