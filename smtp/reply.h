// Reading what the mail server sends. A reply is read whole: its lines up to
// the one that ends it (RFC 5321 4.2.1: "NNN-" goes on, "NNN " or a bare
// "NNN" ends it), however the server cuts it into pieces. A reply text is
// that reply, CR LF of its last line included, good until the dialogue's
// next read; or one of the special texts "ERROR" (closed or failed
// connection, or a reply longer than any server sends) and "TIMEOUT" (not
// complete in time).
#pragma once

#include <string_view>

#include "smtp/dialogue.h"

inline constexpr std::string_view REPLY_ERROR = "ERROR";
inline constexpr std::string_view REPLY_TIMEOUT = "TIMEOUT";

// One reply, complete by the deadline (and before SIGTERM, which gives
// "ERROR" and abandons the dialogue); traced into the page when the dialogue
// is. A reply longer than REPLY_MAX writes "Reply too long!" and is "ERROR".
std::string_view read_reply(Dialogue& dialogue, Deadline deadline);

// The code of a reply: the number at the start of its last line, read as
// strtol reads base 10; 0 for none and for the special texts.
long reply_code(std::string_view reply);

// Forgets what the server sent beyond the last reply: after STARTTLS nothing
// sent before the handshake counts.
void forget_replies(Dialogue& dialogue);
