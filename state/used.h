// What was used once and must not be used again before it expires (an
// ALTCHA solution), remembered across every process that shares the state
// directory.
#pragma once

#include <ctime>
#include <string_view>

#include "state/store.h"

enum class FirstUse { first, again, unavailable };

// Whether this is the first use of what id names, which expires at
// expires; remembered until then. Unavailable when the state directory
// cannot be used.
FirstUse use_once(const StateStore& store, std::string_view id, std::time_t expires,
                  std::time_t now);
