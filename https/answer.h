// The answer of an HTTP/1.1 server, read with Boost.Beast's parser: its
// status and body, a Content-Length or a chunked body or one that ends with
// the connection, at most ANSWER_MOST bytes of body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t ANSWER_MOST = 65536;

struct HttpAnswer {
    enum class State { incomplete, complete, bad } state = State::incomplete;
    int status = 0;
    std::string body;
    long retry_after = -1;    // its Retry-After in seconds (a number); -1: none
    bool keep_alive = false;  // the connection may carry another request
};

// The answer in the bytes received so far; closed: the server has closed
// the connection after them. Incomplete while more may come; bad for what
// is no HTTP answer, a body over ANSWER_MOST, or one cut short.
HttpAnswer parse_answer(std::string_view received, bool closed);
