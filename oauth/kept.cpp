#include "oauth/kept.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "form/descriptor.h"
#include "form/page.h"
#include "form/text.h"
#include "settings/check.h"
#include "smtp/tls.h"
#include "state/redis.h"
#include "state/store.h"

namespace {

constexpr long MARGIN = 60;
// While one host asks for a token the others wait this long for it, then
// ask for their own; its claim lapses by itself should it never come back.
constexpr long GRANT_CLAIM_MS = 15000;
constexpr long GRANT_WAIT_MS = 3000;
constexpr long GRANT_POLL_MS = 100;
constexpr std::size_t FILE_MOST = 16384;

// The state directory that keeps the tokens; none when the state is a
// Redis, where they are not kept (yet): a path of its URL is no file.
std::string_view state_directory(const Settings& settings) {
    return is_redis_state(settings.state) ? std::string_view() : settings.state;
}

std::string file_of(const Settings& settings, const std::string& key) {
    return std::string(state_directory(settings)) + "/oauth-" + key;
}

// What the program keeps in its files: "TIME TEXT\n", a Unix time and the
// rest of the line. None for a file that is not there, not the program's
// alone, or not whole.
std::optional<std::pair<long, std::string>> read_timed(const std::string& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid() || !private_file(file.fd)) return std::nullopt;
    char text[FILE_MOST];
    const ssize_t n = ::read(file.fd, text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) return std::nullopt;
    const std::string_view kept(text, static_cast<std::size_t>(n));
    const std::size_t blank = kept.find(' ');
    if (blank == std::string_view::npos || kept.back() != '\n') return std::nullopt;
    return std::make_pair(text::leading_number(kept.substr(0, blank), 10),
                          std::string(kept.substr(blank + 1, kept.size() - blank - 2)));
}

std::optional<AccessToken> read_kept(const std::string& path) {
    std::optional<std::pair<long, std::string>> kept = read_timed(path);
    if (!kept || kept->second.empty()) return std::nullopt;
    return AccessToken{std::move(kept->second), kept->first};
}

// Written under a name of its own and renamed into place: a reader finds
// the old line or the new one, never half of one.
void write_timed(const std::string& path, std::time_t time, std::string_view rest) {
    const std::string text =
        std::to_string(static_cast<long long>(time)) + " " + std::string(rest) + "\n";
    const std::string fresh = path + ".new." + std::to_string(::getpid());
    // Never a file someone put there first: made here, or not at all.
    static_cast<void>(::unlink(fresh.c_str()));
    {
        const Descriptor file(
            ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file.valid()) return;
        if (!write_all(file.fd, text)) {
            ::unlink(fresh.c_str());
            return;
        }
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) ::unlink(fresh.c_str());
}

std::string grant_file(const Settings& settings, const std::string& key) {
    const std::string_view state = state_directory(settings);
    const std::string_view place = state.empty() ? settings.spool : state;
    if (place.empty() || key.empty()) return {};
    return std::string(place) + "/oauth-" + key + ".grant";
}

// The hosts' token in the Redis: "EXPIRES VALUE".
std::optional<AccessToken> shared_token(const Settings& settings, const std::string& key,
                                        RedisKeeper* redis) {
    const std::optional<std::string> text =
        redis_kept(state_store(settings, redis), "oauth:" + key);
    if (!text) return std::nullopt;
    const std::size_t blank = text->find(' ');
    if (blank == std::string::npos || blank + 1 == text->size()) return std::nullopt;
    return AccessToken{text->substr(blank + 1), text::leading_number(*text, 10)};
}

}  // namespace

std::string token_key(const Settings& settings) {
    std::string all;
    // The NUL after each part marks where it ends; without it "ab", "c" and "a", "bc" would give
    // one key.
    for (const std::string_view part :
         {settings.oauth_token_url, settings.oauth_client_id, settings.oauth_client_secret,
          settings.oauth_scope, settings.oauth_refresh_token, settings.user})
        all.append(part).push_back('\0');
    return sha256_hex(all).substr(0, 32);
}

std::optional<AccessToken> kept_token(const Settings& settings, TokenKeeper* keeper,
                                      const std::string& key, std::time_t now, RedisKeeper* redis) {
    std::optional<AccessToken> token;
    if (keeper) {
        const auto found = keeper->tokens.find(key);
        if (found != keeper->tokens.end()) token = found->second;
    } else if (!state_directory(settings).empty() && !key.empty()) {
        token = read_kept(file_of(settings, key));
    }
    if (token && token->expires - MARGIN <= now) token.reset();
    // The hosts' shared one, when this process has none of its own.
    if (!token && is_redis_state(settings.state) && !key.empty()) {
        token = shared_token(settings, key, redis);
        if (token && token->expires - MARGIN <= now) token.reset();
        if (token && keeper) keeper->tokens[key] = *token;
    }
    return token;
}

void keep_token(const Settings& settings, TokenKeeper* keeper, const std::string& key,
                const AccessToken& token, RedisKeeper* redis) {
    if (keeper)
        keeper->tokens[key] = token;
    else if (!state_directory(settings).empty() && !key.empty())
        write_timed(file_of(settings, key), token.expires, token.value);
    if (is_redis_state(settings.state) && !key.empty()) {
        const std::string text =
            std::to_string(static_cast<long long>(token.expires)) + " " + token.value;
        redis_keep(state_store(settings, redis), "oauth:" + key, text, token.expires,
                   std::time(nullptr));
    }
}

void drop_token(const Settings& settings, TokenKeeper* keeper, const std::string& key,
                RedisKeeper* redis) {
    if (keeper)
        keeper->tokens.erase(key);
    else if (!state_directory(settings).empty() && !key.empty())
        ::unlink(file_of(settings, key).c_str());
    if (is_redis_state(settings.state) && !key.empty())
        redis_forget(state_store(settings, redis), "oauth:" + key);
}

std::optional<AccessToken> token_from_another_host(const Settings& settings, TokenKeeper* keeper,
                                                   const std::string& key, RedisKeeper* redis) {
    if (!is_redis_state(settings.state) || key.empty()) return std::nullopt;
    const StateStore store = state_store(settings, redis);
    const Claim claim = redis_claim(store, "oauth-grant:" + key, GRANT_CLAIM_MS);
    if (claim == Claim::mine) {
        // The host that held the claim may have kept its token and let go
        // since this one looked: then that token is used, not a new grant.
        std::optional<AccessToken> token =
            kept_token(settings, keeper, key, std::time(nullptr), redis);
        if (token) grant_made(settings, key, redis);
        return token;
    }
    if (claim != Claim::another) return std::nullopt;
    for (long waited = 0; waited < GRANT_WAIT_MS; waited += GRANT_POLL_MS) {
        ::usleep(GRANT_POLL_MS * 1000);
        if (std::optional<AccessToken> token =
                kept_token(settings, keeper, key, std::time(nullptr), redis))
            return token;
    }
    return std::nullopt;
}

void grant_made(const Settings& settings, const std::string& key, RedisKeeper* redis) {
    if (is_redis_state(settings.state) && !key.empty())
        redis_forget(state_store(settings, redis), "oauth-grant:" + key);
}

GrantTimes grant_times(const Settings& settings, const std::string& key) {
    GrantTimes times;
    const std::string path = grant_file(settings, key);
    // "GRANTED TRIED\n", each a Unix time.
    const std::optional<std::pair<long, std::string>> kept =
        path.empty() ? std::nullopt : read_timed(path);
    if (!kept) return times;
    times.granted = kept->first;
    times.tried = text::leading_number(kept->second, 10);
    return times;
}

void note_grant(const Settings& settings, const std::string& key, const GrantTimes& times) {
    const std::string path = grant_file(settings, key);
    if (path.empty()) return;
    write_timed(path, times.granted, std::to_string(static_cast<long long>(times.tried)));
}
