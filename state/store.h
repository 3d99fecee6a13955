// Where what is kept between requests lives: a directory of table files
// on this host, or a Redis that several web hosts share, chosen by the
// state setting's text (a path, or a redis:// URL).
#pragma once

#include <algorithm>
#include <string_view>

#include "settings.h"
#include "settings/check.h"

struct RedisKeeper;

struct StateStore {
    std::string_view place;                 // the directory, or the Redis URL
    std::string_view prefix = "vestrano:";  // of every Redis key
    long milliseconds = 2000;               // the most a Redis connection or command may take
    RedisKeeper* keeper = nullptr;          // a FastCGI worker's connection, kept
    // The place alone takes the defaults.
    explicit StateStore(std::string_view where,
                        std::string_view key_prefix = "vestrano:", long most = 2000)
        : place(where), prefix(key_prefix), milliseconds(most) {}
};

// The store of the settings: their state, key prefix, and the time a Redis
// call may take, the smaller of the timeout and 2 s.
inline StateStore state_store(const Settings& settings, RedisKeeper* keeper = nullptr) {
    StateStore store(settings.state, settings.state_prefix,
                     std::min(settings.timeout * 1000, 2000L));
    store.keeper = keeper;
    return store;
}
