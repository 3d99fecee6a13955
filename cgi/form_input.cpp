#include "cgi/form_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cgi/environment.h"
#include "form/text.h"

namespace {

// The POST form query fills a buffer of 4096 with its NUL.
constexpr long POST_MAX = 4095;

// Appends a chunk of input read as text: CRs dropped, the text ending after
// a line feed, at a Ctrl-Z or when wanted characters are in. True once ended.
bool append_text(std::string_view chunk, char* out, std::size_t& length, std::size_t wanted) {
    while (length < wanted && !chunk.empty()) {
        const std::string_view run = chunk.substr(0, wanted - length);
        std::size_t stop = run.size();
        for (const char special : {'\r', '\n', text::END_OF_TEXT})
            stop = std::min(stop, run.substr(0, stop).find(special));
        std::memcpy(out + length, run.data(), stop);
        length += stop;
        chunk.remove_prefix(stop);
        if (stop == run.size()) continue;  // nothing special in this run
        const char special = chunk.front();
        chunk.remove_prefix(1);
        if (special == text::END_OF_TEXT) return true;
        if (special == '\n') {
            out[length++] = '\n';
            return true;
        }  // a CR is dropped
    }
    return length == wanted;
}

}  // namespace

std::string read_post_query(int input_fd, long contleng) {
    if (contleng <= 0) return {};
    const long wanted = std::min(contleng, POST_MAX);
    char petpost[POST_MAX];
    std::size_t length = 0;
    bool query_done = false;
    long left = contleng;  // never read past the body
    char block[8192];
    while (left > 0) {
        const ssize_t n =
            ::read(input_fd, block, static_cast<std::size_t>(std::min<long>(left, sizeof block)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= n;
        if (!query_done)
            query_done = append_text(std::string_view(block, static_cast<std::size_t>(n)), petpost,
                                     length, static_cast<std::size_t>(wanted));
    }
    // The form query is a Text: it ends at its first NUL.
    const std::string_view query(petpost, length);
    return std::string(query.substr(0, query.find('\0')));
}

std::optional<std::string> form_query(std::string_view metodo, char* const* envp, int input_fd) {
    if (text::equals_ignore_case(metodo, "POST")) {
        const char* length = environment_value(envp, "CONTENT_LENGTH");
        return read_post_query(input_fd, length ? text::leading_number(length, 10) : 0);
    }
    const char* query = environment_value(envp, "QUERY_STRING");
    if (!query) return std::nullopt;
    return std::string(query);
}
