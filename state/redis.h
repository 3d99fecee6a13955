// What is kept between requests in a Redis that many web hosts share
// (state = redis://...): the rate limit's counts and the ALTCHA solutions
// used, with the file store's meaning. Every call is bounded; an answer
// that cannot be had is "unavailable", and the checks then refuse.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/check.h"
#include "state/rate_limit.h"
#include "state/store.h"
#include "state/used.h"

struct redisContext;
struct RedisCloser {
    void operator()(redisContext* context) const;
};

// The Redis connection a FastCGI worker keeps from one form to the next,
// logged in; made again when the settings name another Redis, and after a
// failure.
struct RedisKeeper {
    std::string place;
    std::unique_ptr<redisContext, RedisCloser> context;
};

RateVerdict redis_count_form(const StateStore& store, const RateLimit& limit,
                             std::string_view address, std::time_t now);
void redis_uncount_form(const StateStore& store, const RateLimit& limit, std::string_view address,
                        std::time_t counted_at);
// A text kept under the name (after the store's prefix) until the time:
// the OAuth token several hosts share. None when it is not there, or the
// Redis cannot be asked.
std::optional<std::string> redis_kept(const StateStore& store, std::string_view name);
void redis_keep(const StateStore& store, std::string_view name, std::string_view text,
                std::time_t until, std::time_t now);
void redis_forget(const StateStore& store, std::string_view name);

// The right to do what the name stands for (fetch a token) for a while,
// to one caller of all the hosts.
enum class Claim { mine, another, unavailable };
Claim redis_claim(const StateStore& store, std::string_view name, long milliseconds);

// Whether the Redis answers a PING, logged in.
bool redis_answers(const StateStore& store);

// Whether the store can be used now: the Redis answers, or the directory
// can be written.
bool state_usable(const StateStore& store);

FirstUse redis_use_once(const StateStore& store, std::string_view id, std::time_t expires,
                        std::time_t now);
