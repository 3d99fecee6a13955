// The rate limit: how many forms one client address sent in the last
// period, counted across every process that shares the state directory.
#pragma once

#include <ctime>
#include <string_view>

#include "settings/check.h"
#include "state/store.h"

struct RateVerdict {
    enum class Kind { allowed, limited, unavailable } kind = Kind::unavailable;
    long retry_after = 0;  // seconds until the oldest form counted leaves the period
};

// Counts a form from the client at now, unless the client already sent
// limit.forms in the period before it. The counts live in two tables at a
// time, this period's and the one before, named for the limit; an older
// one is removed, so that no address is kept longer than its forms count.
// An IPv6 address counts by its /64, an address however it is written
// (IPv4-mapped, with a zone id) as one. Unavailable when the state
// directory cannot be used.
RateVerdict count_form(const StateStore& store, const RateLimit& limit, std::string_view client,
                       std::time_t now);

// Takes back the form counted at counted_at, for one that was then refused
// (a CAPTCHA, the links, the mail server): only a form accepted for delivery
// counts. Counting first and taking back keeps the count exact when many
// processes post at once, and lets a client over its limit be refused before
// any costly check.
void uncount_form(const StateStore& store, const RateLimit& limit, std::string_view client,
                  std::time_t counted_at, std::time_t now);
