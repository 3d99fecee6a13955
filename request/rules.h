// The site's rules for a form that was read, in the order the request cycle
// asks them: where its mail may go, the rate limit, the link and word rules,
// and the CAPTCHA, last. Each refusal writes its line into the answer.
#pragma once

#include <ctime>

#include "answer/answer.h"
#include "mail/mail.h"
#include "request/cycle.h"
#include "settings.h"

// Where the mail goes: the addresses of the alias TO names, or TO itself,
// each one the recipients allow; then the owner's fixed copies. False when
// a recipient is not allowed.
bool address_mail(Mail& mail, const Settings& settings);

// The rate limit, counted in the state directory; a directory that cannot
// be used refuses the form as a settings error would, and says why in the
// web server's error log. A form let in is counted at once (counted_at:
// when), and taken back by not_counted unless it is accepted for delivery.
bool within_rate_limit(const Gateway& gateway, const Settings& settings, Answer& answer,
                       std::time_t& counted_at);
void not_counted(const Gateway& gateway, const Settings& settings, std::time_t counted_at);

// The owner's rules for what the visitor wrote: how many links, which words.
bool content_allowed(const Request& request, const Settings& settings, Answer& answer);

// The CAPTCHA, last of the checks: a form refused for a cheaper reason
// never spends the visitor's token.
bool captcha_solved(const Request& request, const Gateway& gateway, const Settings& settings,
                    Answer& answer);
