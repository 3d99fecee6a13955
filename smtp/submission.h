// Submission to the site's mail provider, the relay of the settings: ESMTP
// with TLS (STARTTLS, or from the first byte) and a login, every message
// to that one server whatever the form's SERVER says.
#pragma once

#include <string>

#include "form/page.h"
#include "mail/mail.h"
#include "settings.h"
#include "smtp/kept_relay.h"
#include "smtp/tls.h"
#include "smtp/transaction.h"

// The EHLO identity: the machine's host name when it is dot-atom text, else
// the address literal of the connection's own end ("[192.0.2.1]",
// "[IPv6:2001:db8::1]").
std::string ehlo_identity(int fd);

// Connects to the relay and runs the dialogue: greeting, EHLO, STARTTLS and
// the handshake and EHLO again, AUTH when the settings have a user, then the
// transaction (MAIL FROM with BODY=8BITMIME for an 8-bit body the server
// takes, else the body goes quoted-printable), QUIT. A connection failure
// writes its line (not_connected); "TLS not offered!", "TLS failed!",
// "Login not offered!" and "Login refused!" end it with nothing more sent
// (refused), as does the refusal of a step, after which QUIT still goes.
// With reuse (a persistent worker's) TLS is set up as smtp/tls.h says. With
// a token the login is OAuth 2.0's (XOAUTH2, else OAUTHBEARER) for the user.
//
// With the relay's PIPELINING, MAIL, every RCPT and DATA (or BDAT) go as
// one group; with CHUNKING and one recipient the message goes as "BDAT n
// LAST" in it. QUIT is not waited for. With a keeper and relay_keep, a
// delivered message leaves the connection kept, logged in, for the next
// one (RSET first); a kept connection that cannot take it is replaced, and
// the message never goes twice.
Report send_through_relay(const Settings& settings, const Transaction& transaction, Page& page,
                          TlsReuse* reuse = nullptr, std::string_view token = {},
                          RelayKeeper* keeper = nullptr);
