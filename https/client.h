// One HTTPS request: a form-encoded POST to a verify service or a token
// endpoint, its answer read whole. The connection and TLS are the mail
// relay's own (smtp/): verified the same way, within one deadline.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form/clock.h"
#include "https/answer.h"

struct TlsReuse;

// How the call is made: the certificates trusted (empty: the system's),
// the deadline of the whole call, the web server's connection to watch
// (-1: none), and a worker's kept TLS contexts and sessions (or none).
struct HttpsCall {
    std::string_view ca;
    Deadline deadline = 0;
    int hangup = -1;
    TlsReuse* reuse = nullptr;
};

struct HttpsResult {
    // answered: a whole HTTP answer came (of any status); else why not.
    enum class Outcome { answered, bad_url, unreachable, tls_failed, timed_out, bad_answer };
    Outcome outcome = Outcome::bad_url;
    HttpAnswer answer;
};

// Appends "name=value" to a form-encoded body ('&' before it when the body
// has a field already), the value's bytes but letters, digits and "-_.~"
// as %XX.
void append_form_field(std::string& body, std::string_view name, std::string_view value);

// POSTs the body (application/x-www-form-urlencoded) to the https:// URL
// and reads the answer: no redirect followed, at most ANSWER_MOST bytes of
// body.
HttpsResult https_post(std::string_view url, std::string_view body, const HttpsCall& call);

// A POST of any body, with its own headers (each "Name", "value").
struct HttpsRequest {
    std::string_view content_type;
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    std::string_view body;
};

// The HTTP connections a process that makes many requests keeps open
// between them, one per host (the pool's sender, a run delivering several
// webhooks); each closed once idle for HTTP_KEEP_SECONDS or when the
// keeper ends.
struct KeptHttp;
struct HttpKeeper {
    HttpKeeper();
    HttpKeeper(const HttpKeeper&) = delete;
    HttpKeeper& operator=(const HttpKeeper&) = delete;
    ~HttpKeeper();
    std::vector<std::unique_ptr<KeptHttp>> kept;
};
inline constexpr long HTTP_KEEP_SECONDS = 30;

// POSTs the request to an https:// URL, or http:// to this host (web_url),
// and reads the answer as https_post does. With a keeper, a kept connection
// to the host carries it (a fresh one when the kept one has gone stale), and
// the connection is kept after an answer that allows it.
HttpsResult web_post(std::string_view url, const HttpsRequest& request, const HttpsCall& call,
                     HttpKeeper* keeper = nullptr);

// The result's word for a log or a test: "answered", "unreachable", ...
std::string_view outcome_word(HttpsResult::Outcome outcome);
