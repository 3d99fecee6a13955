#include "https/client.h"

#include "form/clock.h"
#include "https/url.h"
#include "smtp/channel.h"
#include "smtp/connection.h"
#include "smtp/tls.h"

namespace {

std::string request_text(const HttpsUrl& url, const HttpsRequest& sent) {
    std::string request;
    request.reserve(256 + url.target.size() + sent.body.size());
    request.append("POST ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.host);
    request.append("\r\nUser-Agent: Vestrano\r\nAccept: application/json\r\nContent-Type: ");
    request.append(sent.content_type).append("\r\n");
    if (sent.headers)
        for (const auto& [name, value] : *sent.headers)
            request.append(name).append(": ").append(value).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(sent.body.size()));
    request.append("\r\nConnection: close\r\n\r\n");
    return request.append(sent.body);
}

// Reads until the answer is whole, the server closes, or the deadline.
HttpsResult::Outcome read_answer(const Channel& channel, Deadline deadline, HttpAnswer& answer) {
    std::string received;
    char buffer[16384];
    for (;;) {
        std::size_t n = 0;
        int error = 0;
        const Received got = receive_some(channel, buffer, sizeof buffer, deadline, n, error);
        if (got == Received::timeout || got == Received::abandoned)
            return HttpsResult::Outcome::timed_out;
        const bool closed = got == Received::closed;
        received.append(buffer, n);
        answer = parse_answer(received, closed);
        if (answer.state == HttpAnswer::State::complete) return HttpsResult::Outcome::answered;
        if (answer.state == HttpAnswer::State::bad || closed)
            return HttpsResult::Outcome::bad_answer;
    }
}

}  // namespace

void append_form_field(std::string& body, std::string_view name, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    if (!body.empty()) body.push_back('&');
    body.append(name).push_back('=');
    for (const char c : value) {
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
    if (!https_url(url)) return HttpsResult{};
    return web_post(url, {"application/x-www-form-urlencoded", nullptr, body}, call);
}

HttpsResult web_post(std::string_view url, const HttpsRequest& request, const HttpsCall& call) {
    HttpsResult result;
    const std::optional<HttpsUrl> parsed = web_url(url);
    if (!parsed) return result;
    bool resolved = false;
    const Socket socket = connect_host(parsed->peer, call.deadline, call.hangup, resolved);
    if (!socket.valid()) {
        result.outcome = deadline_after(0) >= call.deadline ? HttpsResult::Outcome::timed_out
                                                            : HttpsResult::Outcome::unreachable;
        return result;
    }
    Channel channel{socket.fd, nullptr, call.hangup};
    TlsSession tls;
    const std::string session_key =
        "https " + parsed->peer.host + " " + parsed->peer.port + " " + std::string(call.ca);
    if (!parsed->plain && !tls_handshake(channel, tls, parsed->peer, call.ca, call.reuse,
                                         session_key, call.deadline)) {
        result.outcome = deadline_after(0) >= call.deadline ? HttpsResult::Outcome::timed_out
                                                            : HttpsResult::Outcome::tls_failed;
        return result;
    }
    if (!send_all(channel, request_text(*parsed, request), call.deadline)) {
        result.outcome = HttpsResult::Outcome::unreachable;
        return result;
    }
    result.outcome = read_answer(channel, call.deadline, result.answer);
    return result;
}
