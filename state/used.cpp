#include "state/used.h"

#include <string>
#include <vector>

#include "state/redis.h"
#include "state/table.h"

namespace {

// One table for each ten minutes of expiry times: a table is removed once
// all it holds has expired.
constexpr long SPAN = 600;
constexpr std::string_view PREFIX = "used.";

}  // namespace

FirstUse use_once(const StateStore& store, std::string_view id, std::time_t expires,
                  std::time_t now) {
    if (is_redis_state(store.place)) return redis_use_once(store, id, expires, now);
    const std::string_view state = store.place;
    const long span = expires / SPAN;
    std::optional<Table> table =
        open_table(state, std::string(PREFIX) + std::to_string(span), 8, true);
    if (!table) return FirstUse::unavailable;
    if (table->made) remove_tables_before(state, PREFIX, now / SPAN);
    const std::uint64_t tag = table_tag(*table, id);
    std::vector<unsigned char> group;
    if (!read_group(*table, tag, group)) return FirstUse::unavailable;
    if (find_slot(*table, group, tag) != GROUP_SLOTS) return FirstUse::again;
    // A full group cannot remember one more: refused rather than let in twice.
    const std::size_t slot = find_slot(*table, group, 0);
    if (slot == GROUP_SLOTS) return FirstUse::unavailable;
    set_slot_tag(*table, group, slot, tag);
    return write_group(*table, tag, group) ? FirstUse::first : FirstUse::unavailable;
}
