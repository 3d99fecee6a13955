// The pool's counters and gauges as Prometheus reads them, at /metrics.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "settings.h"

struct Page;
struct PoolMetrics;
struct StateStore;

// The text format (version 0.0.4): the counters summed over the pool's
// processes, the processes' and the listening socket's gauges now, and the
// spool's and the state's of the scrape's settings.
std::string metrics_text(const PoolMetrics& metrics, const Settings& settings,
                         const StateStore& state, std::time_t now);

// Answers the scrape: the text to an address metrics_from lists, 404 Not
// Found to any other.
void answer_metrics(Page& page, const PoolMetrics& metrics, const Settings& settings,
                    const StateStore& state, std::string_view client);
