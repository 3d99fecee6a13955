// The webhooks' deliveries in the spool: one per target for each accepted
// form, written before the visitor is answered, made after it, retried on
// the schedule, and kept in failed/ when the receiver refuses. They lie in
// the spool's webhooks/ folder, a spool of their own: the request's body in
// new/, where it goes and how often it was tried in envelope/.
#pragma once

#include <ctime>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "settings.h"
#include "webhook/payload.h"

struct TlsReuse;
struct HttpKeeper;

// One delivery for each of the settings' targets; false when one could not
// be written (the disk full): the form itself is delivered all the same.
// Each one is added to the deliveries, queued, for the archive.
bool queue_webhooks(const Settings& settings, const Submission& submission,
                    std::vector<KeptDelivery>& deliveries);

// One attempt at each delivery that is due, each logged, over one kept
// connection per host (the caller's keeper, else one of the call's own);
// when the next one is due (0: none waits).
std::time_t deliver_webhooks(const Settings& settings, std::string_view settings_file,
                             TlsReuse* tls = nullptr, HttpKeeper* http = nullptr);
