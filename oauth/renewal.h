// The refresh token kept in use. Google ends one that goes unused for six
// months (for an app in Testing, after 7 days), Microsoft one unused for 90
// days, and a quiet contact form may ask for no token that long: --flush,
// which the timer runs every few minutes, makes a grant when none was made
// for a week.
#pragma once

#include <ctime>
#include <string>

#include "settings.h"

struct Renewal {
    // not_due: no refresh token, nowhere to keep the times, or a grant
    // within the week (or one tried within the hour); renewed; refused: the
    // endpoint refused the grant (4xx: the refresh token is dead or
    // revoked); failed: no answer, or one that may pass.
    enum class Kind { not_due, renewed, refused, failed } kind = Kind::not_due;
    std::string why;  // the status or the HTTPS client's word
};

// Makes the grant when it is due, keeps the token it gives as a request
// would, and notes when it was tried.
Renewal renew_when_due(const Settings& settings, std::time_t now);
