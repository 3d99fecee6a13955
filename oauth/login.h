// The one way every message goes to the relay: with the settings' password,
// or, with an OAuth 2.0 token endpoint, with an access token asked for and
// kept until shortly before it ends.
#pragma once

#include "form/page.h"
#include "oauth/kept.h"
#include "settings.h"
#include "smtp/kept_relay.h"
#include "smtp/tls.h"
#include "smtp/transaction.h"

// Sends the transaction through the relay, as smtp/submission.h says. With
// oauth_token_url, the login is the user's with a token: the one kept when
// it has more than 60 s left, else a new one. A token the relay refuses is
// dropped and a new one asked for and tried, once. A token that cannot be
// had writes "Token not obtained!" and ends it (refused; temporary when
// the reason may pass), nothing sent to the relay.
// With relays, the connection kept between messages (smtp/kept_relay.h).
Report send_to_relay(const Settings& settings, const Transaction& transaction, Page& page,
                     TlsReuse* reuse = nullptr, TokenKeeper* keeper = nullptr,
                     RelayKeeper* relays = nullptr, RedisKeeper* redis = nullptr);
