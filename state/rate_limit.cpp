#include "state/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "state/table.h"

namespace {

// What an address counts as: an IPv6 address its /64, any other text itself.
std::string counted_address(std::string_view client) {
    unsigned char v6[16];
    if (client.find(':') != std::string_view::npos &&
        ::inet_pton(AF_INET6, std::string(client).c_str(), v6) == 1 &&
        // An IPv4 address in IPv6 form counts as itself.
        !(std::all_of(v6, v6 + 10, [](unsigned char b) { return b == 0; }) && v6[10] == 0xFF &&
          v6[11] == 0xFF))
        return std::string("6:").append(reinterpret_cast<const char*>(v6), 8);
    return std::string(client);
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

// The slot a new address takes: an empty one or one whose forms have all
// left the period, else the one whose last form is the oldest.
std::size_t free_slot(const Table& table, const std::vector<unsigned char>& group,
                      std::size_t forms, std::time_t since) {
    std::size_t oldest = 0;
    std::uint32_t oldest_time = UINT32_MAX;
    for (std::size_t slot = 0; slot < GROUP_SLOTS; ++slot) {
        if (slot_tag(table, group, slot) == 0) return slot;
        const std::uint32_t last = newest(times_of(table, group, slot, forms));
        if (last <= since) return slot;
        if (last < oldest_time) {
            oldest_time = last;
            oldest = slot;
        }
    }
    return oldest;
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

RateVerdict count_form(std::string_view state, const RateLimit& limit, std::string_view client,
                       std::time_t now) {
    RateVerdict verdict;
    const std::size_t forms = limit.forms;
    const long period = now / limit.seconds;
    const std::string prefix =
        "rate-" + std::to_string(limit.forms) + "-" + std::to_string(limit.seconds) + ".";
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
