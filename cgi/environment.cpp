#include "cgi/environment.h"

#include "form/text.h"

const char* environment_value(char* const* envp, std::string_view name) {
    // The name is compared in place, byte by byte: most entries differ at
    // their first byte, and none need measuring. An entry matches when the
    // name's bytes are followed by its '='.
    const char* loose = nullptr;
    for (char* const* entry = envp; entry && *entry; ++entry) {
        const char* e = *entry;
        std::size_t i = 0;
        bool exact = true;
        for (; i < name.size() && e[i] != '\0'; ++i) {
            if (e[i] == name[i]) continue;
            if (text::upper(e[i]) != text::upper(name[i])) break;
            exact = false;
        }
        if (i < name.size() || e[i] != '=') continue;
        if (exact) return e + i + 1;
        if (!loose) loose = e + i + 1;
    }
    return loose;
}

std::string requester_identity(char* const* envp) {
    const char* user = environment_value(envp, "REMOTE_USER");
    if (user && *user) return user;
    const char* address = environment_value(envp, "REMOTE_ADDR");
    return address ? address : "no";
}
