#include "state/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "state/redis.h"
#include "state/table.h"

namespace {

// What an address counts as, however it is written: an IPv6 address its
// /64 (a zone id dropped), an IPv4-mapped one its IPv4 address, an IPv4
// address its four bytes; any other text itself.
std::string counted_address(std::string_view client) {
    const std::string written(client.substr(0, client.find('%')));
    unsigned char v6[16];
    unsigned char v4[4];
    if (::inet_pton(AF_INET6, written.c_str(), v6) == 1) {
        const bool mapped = std::all_of(v6, v6 + 10, [](unsigned char b) { return b == 0; }) &&
                            v6[10] == 0xFF && v6[11] == 0xFF;
        if (!mapped) return std::string("6:").append(reinterpret_cast<const char*>(v6), 8);
        std::memcpy(v4, v6 + 12, 4);
    } else if (::inet_pton(AF_INET, written.c_str(), v4) != 1) {
        return std::string(client);
    }
    return std::string("4:").append(reinterpret_cast<const char*>(v4), 4);
}

// The limit's tables are named for it, each with its period's number.
std::string tables_prefix(const RateLimit& limit) {
    return "rate-" + std::to_string(limit.forms) + "-" + std::to_string(limit.seconds) + ".";
}

// A slot: the tag, then the times (Unix seconds, 0: none) of the forms counted.
using Times = std::vector<std::uint32_t>;

Times times_of(const Table& table, const std::vector<unsigned char>& group, std::size_t slot,
               std::size_t forms) {
    Times times(forms);
    std::memcpy(times.data(), group.data() + slot * table.slot_size + 8, forms * 4);
    return times;
}

void set_times(const Table& table, std::vector<unsigned char>& group, std::size_t slot,
               const Times& times) {
    std::memcpy(group.data() + slot * table.slot_size + 8, times.data(), times.size() * 4);
}

std::uint32_t newest(const Times& times) {
    return *std::max_element(times.begin(), times.end());
}

// The forms of the times still in the period.
std::size_t in_period(const Times& times, std::time_t since) {
    return static_cast<std::size_t>(std::count_if(
        times.begin(), times.end(), [since](std::uint32_t t) { return t != 0 && t > since; }));
}

// The slot a new address takes: an empty one or one whose forms have all
// left the period; else the address with the fewest forms in the period,
// the oldest last form among them. One at its limit is taken last, so that
// a flood of new addresses never frees a limited one while the group holds
// any other.
std::size_t free_slot(const Table& table, const std::vector<unsigned char>& group,
                      std::size_t forms, std::time_t since) {
    std::size_t chosen = 0;
    std::pair<std::size_t, std::uint32_t> fewest{SIZE_MAX, UINT32_MAX};
    for (std::size_t slot = 0; slot < GROUP_SLOTS; ++slot) {
        if (slot_tag(table, group, slot) == 0) return slot;
        const Times times = times_of(table, group, slot, forms);
        const std::size_t counted = in_period(times, since);
        if (counted == 0) return slot;
        const std::pair<std::size_t, std::uint32_t> weight{counted, newest(times)};
        if (weight < fewest) {
            fewest = weight;
            chosen = slot;
        }
    }
    return chosen;
}

// The address's times in the period before, taken out of its table.
Times earlier_times(std::string_view state, const std::string& name, std::string_view address,
                    std::size_t forms) {
    std::optional<Table> table = open_table(state, name, 8 + forms * 4, false);
    if (!table) return Times(forms, 0);
    const std::uint64_t tag = table_tag(*table, address);
    std::vector<unsigned char> group;
    if (!read_group(*table, tag, group)) return Times(forms, 0);
    const std::size_t slot = find_slot(*table, group, tag);
    if (slot == GROUP_SLOTS) return Times(forms, 0);
    Times times = times_of(*table, group, slot, forms);
    std::fill(group.begin() + static_cast<std::ptrdiff_t>(slot * table->slot_size),
              group.begin() + static_cast<std::ptrdiff_t>((slot + 1) * table->slot_size), 0);
    static_cast<void>(write_group(*table, tag, group));
    return times;
}

}  // namespace

RateVerdict count_form(const StateStore& store, const RateLimit& limit, std::string_view client,
                       std::time_t now) {
    if (is_redis_state(store.place))
        return redis_count_form(store, limit, counted_address(client), now);
    const std::string_view state = store.place;
    RateVerdict verdict;
    const std::size_t forms = limit.forms;
    const long period = now / limit.seconds;
    const std::string prefix = tables_prefix(limit);
    std::optional<Table> table =
        open_table(state, prefix + std::to_string(period), 8 + forms * 4, true);
    if (!table) return verdict;
    if (table->made) remove_tables_before(state, prefix, period - 1);
    const std::string address = counted_address(client);
    const std::uint64_t tag = table_tag(*table, address);
    std::vector<unsigned char> group;
    if (!read_group(*table, tag, group)) return verdict;
    const std::time_t since = now - limit.seconds;
    std::size_t slot = find_slot(*table, group, tag);
    Times times = slot == GROUP_SLOTS
                      ? earlier_times(state, prefix + std::to_string(period - 1), address, forms)
                      : times_of(*table, group, slot, forms);
    if (slot == GROUP_SLOTS) slot = free_slot(*table, group, forms, since);
    // The forms still in the period; the oldest of them is the next to leave.
    std::size_t counted = 0;
    std::uint32_t oldest = UINT32_MAX;
    for (std::uint32_t& time : times) {
        if (time <= since) time = 0;
        if (time == 0) continue;
        ++counted;
        oldest = std::min(oldest, time);
    }
    // A refused form is not counted; the times come along from the period
    // before either way.
    const bool limited = counted >= forms;
    if (!limited) *std::min_element(times.begin(), times.end()) = static_cast<std::uint32_t>(now);
    set_slot_tag(*table, group, slot, tag);
    set_times(*table, group, slot, times);
    if (!write_group(*table, tag, group)) return verdict;
    verdict.kind = limited ? RateVerdict::Kind::limited : RateVerdict::Kind::allowed;
    if (limited)
        verdict.retry_after = std::max<long>(1, static_cast<long>(oldest) + limit.seconds - now);
    return verdict;
}

void uncount_form(const StateStore& store, const RateLimit& limit, std::string_view client,
                  std::time_t counted_at, std::time_t now) {
    if (is_redis_state(store.place)) {
        redis_uncount_form(store, limit, counted_address(client), counted_at);
        return;
    }
    const std::string_view state = store.place;
    const std::string prefix = tables_prefix(limit);
    const std::string address = counted_address(client);
    // In the table it was counted in, or in this period's, where its times
    // move once a new period has begun.
    for (const long period : {now / limit.seconds, counted_at / limit.seconds}) {
        std::optional<Table> table =
            open_table(state, prefix + std::to_string(period), 8 + limit.forms * 4, false);
        if (!table) continue;
        const std::uint64_t tag = table_tag(*table, address);
        std::vector<unsigned char> group;
        if (!read_group(*table, tag, group)) continue;
        const std::size_t slot = find_slot(*table, group, tag);
        if (slot == GROUP_SLOTS) continue;
        Times times = times_of(*table, group, slot, limit.forms);
        const auto counted =
            std::find(times.begin(), times.end(), static_cast<std::uint32_t>(counted_at));
        if (counted == times.end()) continue;
        *counted = 0;
        set_times(*table, group, slot, times);
        static_cast<void>(write_group(*table, tag, group));
        return;
    }
}
