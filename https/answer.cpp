#include "https/answer.h"

// GCC's optimizer under the sanitizers takes Beast's optional Content-Length
// for uninitialized where Beast has set it (a false alarm in its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

namespace {

// Far beyond a verify service's or a token endpoint's header block.
constexpr std::uint32_t HEADER_MOST = 16384;

}  // namespace

HttpAnswer parse_answer(std::string_view received, bool closed) {
    http::response_parser<http::string_body> parser;
    // The header alone first: its length is judged before the body's string
    // is made (Beast reserves it all at once).
    parser.eager(false);
    parser.header_limit(HEADER_MOST);
    parser.body_limit(ANSWER_MOST);
    HttpAnswer answer;
    // Beast takes an end before the first byte for an end of nothing.
    if (received.empty()) {
        if (closed) answer.state = HttpAnswer::State::bad;
        return answer;
    }
    boost::system::error_code error;
    while (!received.empty() && !parser.is_done()) {
        const std::size_t used =
            parser.put(boost::asio::const_buffer(received.data(), received.size()), error);
        received.remove_prefix(used);
        if (error == http::error::need_more) {
            error = {};
            break;
        }
        if (error) {
            answer.state = HttpAnswer::State::bad;
            return answer;
        }
        if (parser.is_header_done() && !parser.is_done()) {
            if (parser.content_length() && *parser.content_length() > ANSWER_MOST) {
                answer.state = HttpAnswer::State::bad;
                return answer;
            }
            parser.eager(true);
        }
        if (used == 0) break;
    }
    if (!parser.is_done() && closed) {
        // A body that runs to the end of the connection ends here; any other
        // is cut short.
        parser.put_eof(error);
        if (error || !parser.is_done()) {
            answer.state = HttpAnswer::State::bad;
            return answer;
        }
    }
    if (!parser.is_done()) return answer;
    answer.state = HttpAnswer::State::complete;
    answer.status = static_cast<int>(parser.get().result_int());
    // A body that ran to the connection's end leaves none to keep.
    answer.keep_alive = !closed && parser.keep_alive();
    answer.body = std::move(parser.get().body());
    const auto retry = parser.get().find(http::field::retry_after);
    if (retry != parser.get().end()) {
        const std::string_view value(retry->value().data(), retry->value().size());
        if (!value.empty() && value.size() <= 9 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            answer.retry_after = std::stol(std::string(value));
    }
    return answer;
}
