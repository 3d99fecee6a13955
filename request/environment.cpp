/*
 * Turns a block of NAME=VALUE strings into the values a request reads. One comparison, made in
 * place, serves both the lookup of a single name and the walk that gathers them all, so both agree
 * on which entry wins. The views point into the block itself, which must stay unchanged for as
 * long as they are used.
 */
#include "request/environment.h"

#include "form/text.h"
#include "settings/file.h"

namespace {

// The value when the entry is NAME=VALUE, the name's letter case aside;
// exact says whether it matched as written.
const char* value_if_named(const char* entry, std::string_view name, bool& exact) {
    // Means something only when a value is returned: a mismatch may leave it true.
    exact = true;
    std::size_t i = 0;
    // "Path=/bin" against "PATH" runs to i = 4 with exact false, finds '=' there and yields
    // "/bin"; "PATH_INFO=/x" finds '_' there and yields nullptr.
    for (; i < name.size() && entry[i] != '\0'; ++i) {
        if (entry[i] == name[i]) continue;
        if (text::upper(entry[i]) != text::upper(name[i])) return nullptr;
        exact = false;
    }
    return i == name.size() && entry[i] == '=' ? entry + i + 1 : nullptr;
}

// Keeps a variable set to nothing apart from one not set.
std::optional<std::string_view> present(const char* value) {
    if (!value) return std::nullopt;
    return std::string_view(value);
}

std::string_view or_empty(const char* value) {
    return value ? std::string_view(value) : "";
}

}  // namespace

const char* environment_value(char* const* envp, std::string_view name) {
    // The name is compared in place, byte by byte: most entries differ at
    // their first byte, and none need measuring.
    const char* loose = nullptr;
    // A null block counts as one without entries.
    for (char* const* entry = envp; entry && *entry; ++entry) {
        bool exact = false;
        const char* value = value_if_named(*entry, name, exact);
        // An exact match ends the walk; a loose one must wait, since an exact one may still
        // follow.
        if (value && exact) return value;
        if (value && !loose) loose = value;
    }
    return loose;
}

RequestEnvironment read_environment(char* const* envp) {
    // One walk of the block for every name, as environment_value would find
    // each: the first exact match, else the first of another letter case.
    // An entry is held only against the names of its first letter.
    enum {
        METHOD,
        QUERY,
        TYPE,
        LENGTH,
        ACCEPT,
        LANGUAGE,
        ORIGIN,
        REFERER,
        CLIENT,
        USER,
        PATH,
        CONFIG,
        COUNT
    };
    // In the order of the enum, whose values index all three arrays. A name with a new first
    // letter also needs its own case in the switch below.
    static constexpr std::string_view NAMES[COUNT] = {
        "REQUEST_METHOD", "QUERY_STRING",         "CONTENT_TYPE", "CONTENT_LENGTH",
        "HTTP_ACCEPT",    "HTTP_ACCEPT_LANGUAGE", "HTTP_ORIGIN",  "HTTP_REFERER",
        "REMOTE_ADDR",    "REMOTE_USER",          "PATH_INFO",    "VESTRANO_CONFIG"};
    const char* values[COUNT] = {};
    bool exact[COUNT] = {};
    // Given Query_String=a, query_string=b and QUERY_STRING=c in turn, it holds a, passes over b,
    // replaces a with c and then compares no further entry with that name.
    const auto hold = [&](const char* entry, int i) {
        bool as_written = false;
        const char* value = exact[i] ? nullptr : value_if_named(entry, NAMES[i], as_written);
        if (value && (as_written || !values[i])) {
            values[i] = value;
            exact[i] = as_written;
        }
    };
    for (char* const* entry = envp; entry && *entry; ++entry) {
        // Upper-cased, so that a name in lower case still reaches its names; an empty entry gives
        // NUL and is passed over.
        switch (text::upper(**entry)) {
            case 'C':
                hold(*entry, TYPE);
                hold(*entry, LENGTH);
                break;
            case 'H':
                hold(*entry, ACCEPT);
                hold(*entry, LANGUAGE);
                hold(*entry, ORIGIN);
                hold(*entry, REFERER);
                break;
            case 'P':
                hold(*entry, PATH);
                break;
            case 'Q':
                hold(*entry, QUERY);
                break;
            case 'R':
                hold(*entry, METHOD);
                hold(*entry, CLIENT);
                hold(*entry, USER);
                break;
            case 'V':
                hold(*entry, CONFIG);
                break;
            default:
                break;
        }
    }
    RequestEnvironment environment;
    environment.method = present(values[METHOD]);
    // read_form tells the two apart: without the variable there is no form, with an empty one
    // there is a form with an empty query.
    environment.query = present(values[QUERY]);
    environment.content_type = or_empty(values[TYPE]);
    environment.content_length = or_empty(values[LENGTH]);
    environment.accept = or_empty(values[ACCEPT]);
    environment.accept_language = or_empty(values[LANGUAGE]);
    environment.origin = present(values[ORIGIN]);
    environment.referer = present(values[REFERER]);
    environment.client = present(values[CLIENT]);
    environment.user = or_empty(values[USER]);
    environment.path_info = or_empty(values[PATH]);
    environment.settings_file = settings_path(values[CONFIG]);
    return environment;
}

// A REMOTE_ADDR that is set but empty gives an empty identity, not "no".
std::string requester_identity(const RequestEnvironment& environment) {
    if (!environment.user.empty()) return std::string(environment.user);
    return environment.client ? std::string(*environment.client) : "no";
}
