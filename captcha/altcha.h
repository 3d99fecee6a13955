// ALTCHA's proof of work, served and checked here with no third party: the
// challenge its widget fetches and solves, and the payload the form posts,
// in the format of altcha-lib's challenges (PBKDF2/SHA-256 by default,
// signed with HMAC-SHA-256).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The work of a challenge: PBKDF2 rounds per attempt, and the attempt
// that solves it, drawn between the two.
struct AltchaWork {
    long cost = 1000;
    unsigned long fewest = 1000, most = 4000;
};

// A fresh challenge as JSON, signed with the secret, expiring at now + 10
// minutes; none when the random bytes or the key cannot be had.
std::optional<std::string> altcha_challenge(std::string_view secret, std::time_t now,
                                            const AltchaWork& work = {});

struct AltchaCheck {
    bool verified = false;
    std::string why;        // when not: the log's word
    std::string signature;  // the challenge's, which names it for its one use
    std::time_t expires = 0;
};

// Checks a posted payload (base64 of {"challenge": {"parameters", "signature"},
// "solution": {"counter", "derivedKey"}}) as altcha-lib's verifySolution
// does: unexpired, its signature the secret's, the key derived again from
// the counter and found to begin with the prefix. A challenge without an
// expiry is refused: it could not be remembered until it ends.
AltchaCheck check_altcha(std::string_view payload, std::string_view secret, std::time_t now);
