#include "state/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "form/text.h"

namespace {

using Connection = std::unique_ptr<redisContext, RedisCloser>;

struct ReplyCloser {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyCloser>;

// The counts of one address: a sorted set of the times of its forms, under
// a name made of the limit and a hash of the address keyed with the
// store's own random key, so that no address is kept in the clear. The
// script runs whole in Redis: many hosts counting at once count exactly.
constexpr const char* COUNT_SCRIPT = R"(
local key = redis.call('GET', KEYS[1])
if not key then
  redis.call('SET', KEYS[1], ARGV[6], 'NX')
  key = redis.call('GET', KEYS[1])
end
local slot = KEYS[2] .. redis.sha1hex(key .. ARGV[1])
local now, since, forms = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
redis.call('ZREMRANGEBYSCORE', slot, '-inf', since)
if redis.call('ZCARD', slot) >= forms then
  local oldest = redis.call('ZRANGE', slot, 0, 0, 'WITHSCORES')
  return {0, tonumber(oldest[2])}
end
redis.call('ZADD', slot, now, ARGV[5])
redis.call('EXPIRE', slot, tonumber(ARGV[7]))
return {1, now}
)";

// One form counted at that time taken back.
constexpr const char* UNCOUNT_SCRIPT = R"(
local key = redis.call('GET', KEYS[1])
if not key then return 0 end
local slot = KEYS[2] .. redis.sha1hex(key .. ARGV[1])
local counted = redis.call('ZRANGEBYSCORE', slot, ARGV[2], ARGV[2], 'LIMIT', 0, 1)
if counted[1] then return redis.call('ZREM', slot, counted[1]) end
return 0
)";

std::string random_hex(std::size_t bytes) {
    std::string random(bytes, '\0');
    if (::getentropy(random.data(), random.size()) != 0) return {};
    return text::hex(random);
}

timeval as_timeval(long milliseconds) {
    return timeval{static_cast<time_t>(milliseconds / 1000),
                   static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
}

Reply command(redisContext* context, const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

bool is_error(const Reply& reply) {
    return !reply || reply->type == REDIS_REPLY_ERROR;
}

// A connection logged in and on its database; none when any step fails
// or takes longer than the store allows.
Connection connect(const StateStore& store) {
    const std::optional<RedisPlace> place = redis_place(store.place);
    if (!place) return nullptr;
    const timeval most = as_timeval(store.milliseconds);
    Connection context(place->host.empty()
                           ? redisConnectUnixWithTimeout(place->path.c_str(), most)
                           : redisConnectWithTimeout(place->host.c_str(), place->port, most));
    if (!context || context->err || redisSetTimeout(context.get(), most) != REDIS_OK)
        return nullptr;
    if (!place->password.empty()) {
        std::vector<std::string> login{"AUTH"};
        if (!place->user.empty()) login.push_back(place->user);
        login.push_back(place->password);
        if (is_error(command(context.get(), login))) return nullptr;
    }
    if (place->db != 0 && is_error(command(context.get(), {"SELECT", std::to_string(place->db)})))
        return nullptr;
    return context;
}

// A command on the store's connection: the kept one, else one of the
// call's own. A kept connection the Redis closed meanwhile (a restart) is
// made again and the command sent once more: it never reached the Redis.
// After any other failure the connection is dropped. None when no answer
// came.
Reply ask(const StateStore& store, const std::vector<std::string>& words) {
    RedisKeeper* const keeper = store.keeper;
    if (!keeper) {
        const Connection own = connect(store);
        return own ? command(own.get(), words) : nullptr;
    }
    const bool kept = keeper->context && keeper->place == store.place;
    if (!kept) {
        keeper->place = std::string(store.place);
        keeper->context = connect(store);
    }
    Reply reply = keeper->context ? command(keeper->context.get(), words) : nullptr;
    // Closed under it: the end of the stream, or a reset; never a time-out,
    // after which the command may have run and must not run twice.
    const int error = errno;
    if (!reply && kept &&
        (keeper->context->err == REDIS_ERR_EOF ||
         (keeper->context->err == REDIS_ERR_IO && (error == EPIPE || error == ECONNRESET)))) {
        keeper->context = connect(store);
        if (keeper->context) reply = command(keeper->context.get(), words);
    }
    if (!reply) keeper->context.reset();
    return reply;
}

// The limit's names: the store's key, and the start of each address's set.
std::vector<std::string> limit_keys(const StateStore& store, const RateLimit& limit) {
    const std::string prefix(store.prefix);
    return {prefix + "key", prefix + "rate:" + std::to_string(limit.forms) + "/" +
                                std::to_string(limit.seconds) + ":"};
}

}  // namespace

void RedisCloser::operator()(redisContext* context) const {
    redisFree(context);
}

RateVerdict redis_count_form(const StateStore& store, const RateLimit& limit,
                             std::string_view address, std::time_t now) {
    RateVerdict verdict;
    const std::string key = random_hex(32);
    if (key.empty()) return verdict;
    const std::vector<std::string> keys = limit_keys(store, limit);
    // Each form its own member, though two come in one second.
    const std::string member = std::to_string(static_cast<long long>(now)) + "." + random_hex(8);
    const Reply reply =
        ask(store, {"EVAL", COUNT_SCRIPT, "2", keys[0], keys[1], std::string(address),
                    std::to_string(static_cast<long long>(now)),
                    std::to_string(static_cast<long long>(now - limit.seconds)),
                    std::to_string(limit.forms), member, key, std::to_string(limit.seconds)});
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_INTEGER ||
        reply->element[1]->type != REDIS_REPLY_INTEGER)
        return verdict;
    const bool allowed = reply->element[0]->integer == 1;
    verdict.kind = allowed ? RateVerdict::Kind::allowed : RateVerdict::Kind::limited;
    if (!allowed)
        verdict.retry_after =
            std::max<long>(1, static_cast<long>(reply->element[1]->integer) + limit.seconds - now);
    return verdict;
}

void redis_uncount_form(const StateStore& store, const RateLimit& limit, std::string_view address,
                        std::time_t counted_at) {
    const std::vector<std::string> keys = limit_keys(store, limit);
    static_cast<void>(
        ask(store, {"EVAL", UNCOUNT_SCRIPT, "2", keys[0], keys[1], std::string(address),
                    std::to_string(static_cast<long long>(counted_at))}));
}

FirstUse redis_use_once(const StateStore& store, std::string_view id, std::time_t expires,
                        std::time_t now) {
    // Until it expires, and a second at least: a key never outlives its use.
    const long seconds = std::max<long>(1, static_cast<long>(expires - now));
    const Reply reply = ask(store, {"SET", std::string(store.prefix) + "used:" + std::string(id),
                                    "1", "NX", "EX", std::to_string(seconds)});
    if (!reply) return FirstUse::unavailable;
    if (reply->type == REDIS_REPLY_NIL) return FirstUse::again;
    if (reply->type == REDIS_REPLY_STATUS) return FirstUse::first;
    return FirstUse::unavailable;
}

std::optional<std::string> redis_kept(const StateStore& store, std::string_view name) {
    const Reply reply = ask(store, {"GET", std::string(store.prefix) + std::string(name)});
    if (!reply || reply->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(reply->str, reply->len);
}

void redis_keep(const StateStore& store, std::string_view name, std::string_view text,
                std::time_t until, std::time_t now) {
    if (until <= now) return;
    static_cast<void>(
        ask(store, {"SET", std::string(store.prefix) + std::string(name), std::string(text), "EX",
                    std::to_string(static_cast<long long>(until - now))}));
}

void redis_forget(const StateStore& store, std::string_view name) {
    static_cast<void>(ask(store, {"DEL", std::string(store.prefix) + std::string(name)}));
}

Claim redis_claim(const StateStore& store, std::string_view name, long milliseconds) {
    const Reply reply = ask(store, {"SET", std::string(store.prefix) + std::string(name), "1", "NX",
                                    "PX", std::to_string(milliseconds)});
    if (!reply) return Claim::unavailable;
    if (reply->type == REDIS_REPLY_NIL) return Claim::another;
    return reply->type == REDIS_REPLY_STATUS ? Claim::mine : Claim::unavailable;
}

bool redis_answers(const StateStore& store) {
    const Reply reply = ask(store, {"PING"});
    return reply && reply->type == REDIS_REPLY_STATUS;
}

bool state_usable(const StateStore& store) {
    if (is_redis_state(store.place)) return redis_answers(store);
    return ::access(std::string(store.place).c_str(), W_OK | X_OK) == 0;
}
