// The CAPTCHA a form must solve: the one seam the request cycle checks it
// through, whichever the settings name (a vendor's, or ALTCHA's here).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

struct RedisKeeper;

#include "captcha/vendor.h"
#include "settings.h"

struct TlsReuse;

// The token the form posted for the captcha: the vendor's own field
// (cf-turnstile-response, h-captcha-response, g-recaptcha-response, altcha),
// else for Turnstile and hCaptcha in reCAPTCHA's compatibility mode
// g-recaptcha-response; "" when there is none.
std::string captcha_token(std::string_view query, std::string_view captcha);

// Whether the form's token solves the settings' captcha: a missing or empty
// token fails without asking anyone; a vendor is asked once, within 10 s or
// the time-out when it is shorter; an ALTCHA solution is checked here and
// used once.
CaptchaVerdict check_captcha(const Settings& settings, std::string_view query,
                             std::string_view client, int hangup, TlsReuse* reuse, std::time_t now,
                             RedisKeeper* redis = nullptr);
