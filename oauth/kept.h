// Where an access token is kept until shortly before it ends: in a FastCGI
// worker, in its memory; in a CGI run, in a file of its own under the state
// directory when there is one (mode 0600, written whole or not at all);
// with the state in a Redis, there too, for every host; else nowhere, and
// each request asks for one.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "oauth/token.h"
#include "settings.h"

struct RedisKeeper;

// A worker's tokens, by token_key.
struct TokenKeeper {
    std::map<std::string, AccessToken> tokens;
};

// The key of the settings' token: a digest of the endpoint, the client, its
// secret, the scope, the refresh token and the user, so that no other
// settings use it and no secret is in the name.
std::string token_key(const Settings& settings);

// The kept token, unless it ends within the next 60 s.
std::optional<AccessToken> kept_token(const Settings& settings, TokenKeeper* keeper,
                                      const std::string& key, std::time_t now,
                                      RedisKeeper* redis = nullptr);

// Keeps the token, or forgets the one kept (one the relay refused).
void keep_token(const Settings& settings, TokenKeeper* keeper, const std::string& key,
                const AccessToken& token, RedisKeeper* redis = nullptr);
void drop_token(const Settings& settings, TokenKeeper* keeper, const std::string& key,
                RedisKeeper* redis = nullptr);

// With the state in a Redis that several hosts share, one of them asks the
// endpoint while the others wait for its token (3 s at most): the token
// another host got meanwhile, or none, and then this one asks (it holds
// the claim, the other never came back, or the Redis cannot be asked).
std::optional<AccessToken> token_from_another_host(const Settings& settings, TokenKeeper* keeper,
                                                   const std::string& key, RedisKeeper* redis);
// The claim let go once the token is kept.
void grant_made(const Settings& settings, const std::string& key, RedisKeeper* redis);

// When the settings' grant last gave a token, and when one was last asked
// for, kept beside the tokens (the state directory, else the spool) for
// every kind of process, so that --flush knows when the refresh token was
// last used.
struct GrantTimes {
    std::time_t granted = 0;
    std::time_t tried = 0;
};
GrantTimes grant_times(const Settings& settings, const std::string& key);
void note_grant(const Settings& settings, const std::string& key, const GrantTimes& times);
