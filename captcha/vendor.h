// A CAPTCHA vendor's verify service (Cloudflare Turnstile, hCaptcha,
// Google reCAPTCHA), asked once for each token, and its answer judged.
#pragma once

#include <string>
#include <string_view>

#include "https/client.h"

struct CaptchaVerdict {
    // solved; failed: the token is no good; unavailable: the check could not be made.
    enum class Kind { solved, failed, unavailable } kind = Kind::unavailable;
    std::string errors;  // the vendor's error-codes, ','-separated, or our own word
};

// What a good answer must also say.
struct VendorRules {
    std::string_view referers;  // the hostname must be on it; empty: any
    double lowest_score = 0.5;  // a lower score fails; an answer without one passes
    bool score_set = false;     // captcha_score is set: a score that is no number fails
    std::string_view action;    // the action must be this; empty: any
};

// The verdict of a verify service's JSON answer.
CaptchaVerdict judge_vendor_answer(std::string_view json, const VendorRules& rules);

// The form the verify service is posted: secret, response, remoteip.
std::string verify_request(std::string_view secret, std::string_view token,
                           std::string_view client);

// Posts the token to the service at url and judges its answer: one that
// does not come, comes late, is not 200 or is no JSON is unavailable.
CaptchaVerdict ask_vendor(std::string_view url, std::string_view secret, std::string_view token,
                          std::string_view client, const VendorRules& rules, const HttpsCall& call);
