/*
 * Sends one POST over TLS or a plain connection and reads its answer, all steps sharing the
 * deadline of the call. web_post takes a kept connection out of the keeper or opens a new one,
 * lets exchange write the request and read the reply, and puts the connection back only after an
 * answer that allows another request. A connection belongs to either the keeper or the running
 * call, never to both. Failures come back as an outcome in the result.
 */
#include "https/client.h"

#include "form/clock.h"
#include "https/url.h"
#include "smtp/channel.h"
#include "smtp/connection.h"
#include "smtp/tls.h"

// One kept connection: its host's key, the socket and its TLS, and how
// long it may wait for the next request.
struct KeptHttp {
    std::string key;
    // Members are destroyed in reverse order, so tls goes before the socket it runs over.
    Socket socket;
    std::unique_ptr<TlsSession> tls;
    Deadline until = 0;
};

// Defined here, where KeptHttp is complete: destroying the kept pointers needs the full type.
HttpKeeper::HttpKeeper() = default;
HttpKeeper::~HttpKeeper() = default;

namespace {

// Builds the whole request in one string. The extra headers are copied as they are, so their names
// and values must hold no line ends.
std::string request_text(const HttpsUrl& url, const HttpsRequest& sent, bool keep) {
    std::string request;
    request.reserve(256 + url.target.size() + sent.body.size());
    request.append("POST ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.host);
    request.append("\r\nUser-Agent: Vestrano\r\nAccept: application/json\r\nContent-Type: ");
    request.append(sent.content_type).append("\r\n");
    if (sent.headers)
        for (const auto& [name, value] : *sent.headers)
            request.append(name).append(": ").append(value).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(sent.body.size()));
    // HTTP/1.1 connections persist by default, so only a request that is not to be kept needs a
    // Connection header.
    request.append(keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    return request.append(sent.body);
}

// Reads until the answer is whole, the server closes, or the deadline;
// nothing says whether not one byte came.
HttpsResult::Outcome read_answer(const Channel& channel, Deadline deadline, HttpAnswer& answer,
                                 bool& nothing) {
    std::string received;
    nothing = true;
    char buffer[16384];
    for (;;) {
        std::size_t n = 0;
        int error = 0;
        const Received got = receive_some(channel, buffer, sizeof buffer, deadline, n, error);
        if (got == Received::timeout || got == Received::abandoned)
            return HttpsResult::Outcome::timed_out;
        const bool closed = got == Received::closed;
        received.append(buffer, n);
        nothing = received.empty();
        // parse_answer keeps no state between calls, so it gets everything received so far each
        // time. Its verdict is looked at before closed, because a body without a length becomes
        // complete only through the close.
        answer = parse_answer(received, closed);
        if (answer.state == HttpAnswer::State::complete) return HttpsResult::Outcome::answered;
        if (answer.state == HttpAnswer::State::bad || closed)
            return HttpsResult::Outcome::bad_answer;
    }
}

}  // namespace

// The name goes in as it is, so it must need no escaping; only the value is encoded. A blank
// becomes %20, not '+': "a b&c" gives "a%20b%26c".
void append_form_field(std::string& body, std::string_view name, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    if (!body.empty()) body.push_back('&');
    body.append(name).push_back('=');
    for (const char c : value) {
        // Without the cast a byte of 128 or above could be negative and index outside HEX.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain)
            body.push_back(c);
        else
            body.append({'%', HEX[b >> 4], HEX[b & 15]});
    }
}

std::string_view outcome_word(HttpsResult::Outcome outcome) {
    switch (outcome) {
        case HttpsResult::Outcome::answered:
            return "answered";
        case HttpsResult::Outcome::bad_url:
            return "bad-url";
        case HttpsResult::Outcome::unreachable:
            return "unreachable";
        case HttpsResult::Outcome::tls_failed:
            return "tls-failed";
        case HttpsResult::Outcome::timed_out:
            return "timed-out";
        default:
            return "bad-answer";
    }
}

HttpsResult https_post(std::string_view url, std::string_view body, const HttpsCall& call) {
    // Checked here because web_post also carries URLs marked plain, which go out without TLS.
    if (!https_url(url)) return HttpsResult{};
    return web_post(url, {"application/x-www-form-urlencoded", nullptr, body}, call);
}

namespace {

// A connection to the URL's host, made and (for https://) shaken hands on;
// none, and why, when it cannot be.
std::unique_ptr<KeptHttp> open_connection(const HttpsUrl& url, const HttpsCall& call,
                                          HttpsResult::Outcome& why) {
    auto made = std::make_unique<KeptHttp>();
    bool resolved = false;
    made->socket = connect_host(url.peer, call.deadline, call.hangup, resolved);
    // The failed calls tell only that they failed; a deadline already reached by then is reported
    // as a timeout instead.
    const auto late = [&call] { return deadline_after(0) >= call.deadline; };
    if (!made->socket.valid()) {
        why = late() ? HttpsResult::Outcome::timed_out : HttpsResult::Outcome::unreachable;
        return nullptr;
    }
    // tls stays null for a plain connection, and exchange then makes its channel without a
    // session.
    if (url.plain) return made;
    made->tls = std::make_unique<TlsSession>();
    Channel channel{made->socket.fd, nullptr, call.hangup};
    // The CA setting is part of the key, so calls with different settings never share a session
    // key.
    const std::string session_key =
        "https " + url.peer.host + " " + url.peer.port + " " + std::string(call.ca);
    if (!tls_handshake(channel, *made->tls, url.peer, call.ca, call.reuse, session_key,
                       call.deadline)) {
        why = late() ? HttpsResult::Outcome::timed_out : HttpsResult::Outcome::tls_failed;
        return nullptr;
    }
    return made;
}

// The request over the connection, and its answer; stale: a kept
// connection the server had closed, which nothing came back on.
HttpsResult exchange(KeptHttp& connection, const HttpsUrl& url, const HttpsRequest& request,
                     const HttpsCall& call, bool keep, bool& stale) {
    HttpsResult result;
    const Channel channel{connection.socket.fd, connection.tls ? connection.tls->session : nullptr,
                          call.hangup};
    bool nothing = true;
    if (!send_all(channel, request_text(url, request, keep), call.deadline)) {
        result.outcome = HttpsResult::Outcome::unreachable;
    } else {
        result.outcome = read_answer(channel, call.deadline, result.answer, nothing);
    }
    // A close before the first byte gives bad_answer with nothing still true, which counts as
    // stale, as does a failed send. Once a byte has come the server has begun to answer, so the
    // POST must not be repeated; after a timeout no time is left to repeat it.
    stale = nothing && result.outcome != HttpsResult::Outcome::timed_out &&
            result.outcome != HttpsResult::Outcome::answered;
    return result;
}

// The kept connection to the host, taken out of the keeper; none when none
// is kept or its time is up.
std::unique_ptr<KeptHttp> kept_for(HttpKeeper& keeper, const std::string& key) {
    std::unique_ptr<KeptHttp> found;
    auto& kept = keeper.kept;
    for (auto it = kept.begin(); it != kept.end();) {
        // Worked out before the pointer may be moved from below. The loop goes on after a match,
        // so that expired connections to other hosts are dropped too.
        const bool expired = milliseconds_left((*it)->until) == 0;
        if (!found && !expired && (*it)->key == key) {
            found = std::move(*it);
            it = kept.erase(it);
        } else if (expired) {
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

}  // namespace

HttpsResult web_post(std::string_view url, const HttpsRequest& request, const HttpsCall& call,
                     HttpKeeper* keeper) {
    HttpsResult result;
    const std::optional<HttpsUrl> parsed = web_url(url);
    if (!parsed) return result;
    // The " plain" suffix keeps an unencrypted connection from serving an https URL with the same
    // host and port, and the CA setting keeps one made under other terms from being reused.
    const std::string key = parsed->peer.host + " " + parsed->peer.port + " " +
                            std::string(call.ca) + (parsed->plain ? " plain" : "");
    std::unique_ptr<KeptHttp> connection = keeper ? kept_for(*keeper, key) : nullptr;
    bool stale = false;
    if (connection) {
        result = exchange(*connection, *parsed, request, call, true, stale);
        // A server may close an idle connection at any moment: a request
        // that met only its close goes again, on a fresh one.
        if (stale) connection.reset();
    }
    // Reached with no connection when none was kept or the kept one was stale. Any other failure
    // on a kept connection leaves it set, so the request is not sent twice. The second exchange's
    // stale is not looked at, which limits a call to two attempts.
    if (!connection) {
        connection = open_connection(*parsed, call, result.outcome);
        if (!connection) return result;
        result = exchange(*connection, *parsed, request, call, keeper != nullptr, stale);
    }
    // In every other case the connection is closed with its pointer at the return. The keeping
    // time starts only now, after the answer, so a slow exchange does not shorten it.
    if (keeper && result.outcome == HttpsResult::Outcome::answered && result.answer.keep_alive) {
        connection->key = key;
        connection->until = deadline_after(HTTP_KEEP_SECONDS);
        keeper->kept.push_back(std::move(connection));
    }
    return result;
}
