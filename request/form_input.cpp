#include "request/form_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "form/parameters.h"
#include "form/text.h"

namespace {

// Reads and throws away the body of a form too large, so that the web server
// is not left with unread input.
void drain(BodySource input, unsigned long length) {
    char block[65536];
    while (length > 0) {
        const long n = input.read(input.from, block, std::min<unsigned long>(length, sizeof block));
        if (n <= 0) return;
        length -= static_cast<unsigned long>(n);
    }
}

// application/json, or a type of its family ("application/ld+json").
bool is_json(std::string_view content_type) {
    const std::string_view type = header_value(content_type);
    const std::string_view json = "json";
    if (type.size() < json.size() ||
        !text::equals_ignore_case(type.substr(type.size() - json.size()), json))
        return false;
    const char before = type.size() > json.size() ? type[type.size() - json.size() - 1] : '\0';
    return before == '/' || before == '+';
}

}  // namespace

std::optional<std::string> read_body(BodySource input, long content_length, std::size_t max_form) {
    if (content_length <= 0) return std::string{};
    const auto length = static_cast<unsigned long>(content_length);
    if (length > max_form) {
        drain(input, length);
        return std::nullopt;
    }
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const long n = input.read(input.from, body.data() + got, length - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return body;
}

std::string body_as_text(std::string raw) {
    // Each special byte found by memchr: a form seldom holds any of them.
    std::size_t end = raw.size();
    for (const char stop : {'\0', text::END_OF_TEXT}) end = std::min(end, raw.find(stop));
    end = std::min(end, raw.find('\n'));
    if (end < raw.size() && raw[end] == '\n') ++end;
    raw.resize(end);
    const std::size_t first_cr = raw.find('\r');
    if (first_cr != std::string::npos)
        raw.erase(std::remove(raw.begin() + static_cast<std::ptrdiff_t>(first_cr), raw.end(), '\r'),
                  raw.end());
    return raw;
}

FormOutcome read_form(const RequestEnvironment& environment, BodySource input, std::size_t max_form,
                      Form& form) {
    if (!environment.method || !text::equals_ignore_case(*environment.method, "POST")) {
        if (!environment.query) return FormOutcome::none;
        const std::string_view value = *environment.query;
        if (value.size() > max_form) return FormOutcome::too_large;
        form.query = std::string(value);
        return FormOutcome::read;
    }
    const long length = text::leading_number(environment.content_length, 10);
    std::optional<std::string> body = read_body(input, length, max_form);
    if (!body) return FormOutcome::too_large;
    // Input that ended early (a visitor's broken upload, a web server that
    // gave up, an aborted FastCGI request) holds only part of the form.
    if (length > 0 && body->size() < static_cast<unsigned long>(length)) return FormOutcome::cut;
    const std::string_view type = environment.content_type;
    if (is_json(type)) return FormOutcome::not_a_form;
    const std::optional<std::string> boundary = multipart_boundary(type);
    if (!boundary) {
        form.query = body_as_text(std::move(*body));
        return FormOutcome::read;
    }
    // Raw bytes: a file holds CRs, NULs and Ctrl-Zs of its own.
    form.body = std::move(*body);
    std::optional<MultipartForm> multipart = read_multipart(form.body, *boundary);
    if (!multipart) return FormOutcome::unreadable;
    form.query = std::move(multipart->query);
    form.files = std::move(multipart->files);
    form.decoded = std::move(multipart->decoded);
    return FormOutcome::read;
}
