#include "webhook/payload.h"

#include <algorithm>
#include <string_view>

#include "answer/json.h"
#include "form/text.h"

std::string rfc3339(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) ? text : "";
}

namespace {

// Said at the end of a message that was cut: the mail has all of it.
constexpr std::string_view CUT_MARK = "\n[cut: the whole form is in the mail]";

// The text as valid UTF-8: a byte that starts no sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text[0]);
        std::size_t taken = b < 0x80 ? 1 : text::utf8_sequence(text);
        if (taken == 0) {
            out.append("\xEF\xBF\xBD");
            taken = 1;
        } else {
            out.append(text.substr(0, taken));
        }
        text.remove_prefix(taken);
    }
    return out;
}

// The first line names the form by its subject, then "name: value" lines,
// as the mail's body has them.
std::string listing(const Submission& submission) {
    std::string text = submission.subject.empty() ? "(no subject)" : submission.subject;
    // The subject is one line, whatever the visitor sent.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    text.push_back('\n');
    for (const auto& [name, value] : submission.fields)
        text.append(name).append(": ").append(value).push_back('\n');
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return valid_utf8(text);
}

bool continues(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// At most `most` bytes (or characters) of valid UTF-8 text, never a
// sequence split, the mark said when it was cut.
std::string cut(std::string text, std::size_t most, bool characters) {
    const std::size_t count =
        characters ? static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                            [](char c) { return !continues(c); }))
                   : text.size();
    if (count <= most) return text;
    const std::size_t room = most - CUT_MARK.size();  // the mark is ASCII
    std::size_t end = 0;
    for (std::size_t n = 0; end < text.size(); ++n) {
        std::size_t next = end + 1;
        while (next < text.size() && continues(text[next])) ++next;
        if ((characters ? n + 1 : next) > room) break;
        end = next;
    }
    text.resize(end);
    return text.append(CUT_MARK);
}

// Slack's three escapes: what a visitor writes as <!channel> or <@U123>
// stays text.
std::string slack_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&')
            out.append("&amp;");
        else if (c == '<')
            out.append("&lt;");
        else if (c == '>')
            out.append("&gt;");
        else
            out.push_back(c);
    }
    return out;
}

std::string json_text(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace

std::string submission_data(const Submission& s) {
    std::string body = "{\"id\":";
    append_json_string(body, s.id);
    body.append(",\"to\":");
    append_json_string(body, s.to);
    body.append(",\"from\":");
    append_json_string(body, s.from);
    body.append(",\"subject\":");
    append_json_string(body, s.subject);
    body.append(",\"fields\":[");
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        body.append(i ? ",[" : "[");
        append_json_string(body, s.fields[i].first);
        body.push_back(',');
        append_json_string(body, s.fields[i].second);
        body.push_back(']');
    }
    body.append("],\"files\":[");
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        const HookFile& f = s.files[i];
        body.append(i ? ",{\"name\":" : "{\"name\":");
        append_json_string(body, f.field);
        body.append(",\"filename\":");
        append_json_string(body, f.filename);
        body.append(",\"type\":");
        append_json_string(body, f.type);
        body.append(",\"size\":").append(std::to_string(f.size)).append(",\"sha256\":");
        append_json_string(body, f.sha256);
        body.push_back('}');
    }
    return body.append("]}");
}

namespace {

std::string standard_body(const Submission& s) {
    std::string body = "{\"type\":\"form.submitted\",\"timestamp\":";
    append_json_string(body, rfc3339(s.accepted));
    return body.append(",\"data\":").append(submission_data(s)).append("}");
}

std::string teams_body(const Submission& s) {
    const std::string text = listing(s);
    const std::size_t first = text.find('\n');
    const std::string title = text.substr(0, first);
    const std::string rest = first == std::string::npos ? "" : text.substr(first + 1);
    // Room for the card around the text, within the service's size.
    const std::string lines = cut(rest, TEAMS_MOST - 1024 - title.size(), false);
    return "{\"type\":\"message\",\"attachments\":[{\"contentType\":"
           "\"application/vnd.microsoft.card.adaptive\",\"contentUrl\":null,\"content\":{"
           "\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
           "\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":["
           "{\"type\":\"TextBlock\",\"text\":" +
           json_text(title) +
           ",\"weight\":\"Bolder\",\"wrap\":true},"
           "{\"type\":\"TextBlock\",\"text\":" +
           json_text(lines) + ",\"wrap\":true}]}}]}";
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && static_cast<unsigned char>(c) >= 0x20;
    });
}

// ntfy: the listing as the message and the subject as its title. A title
// that is not ASCII goes in ntfy's JSON publishing, to the server's root
// with the topic named in the body.
HookRequest ntfy_request(std::string_view url, const Submission& s) {
    HookRequest request;
    const std::string text = listing(s);
    const std::size_t first = text.find('\n');
    const std::string title = text.substr(0, first);
    const std::string message =
        cut(first == std::string::npos ? title : text.substr(first + 1), NTFY_MOST, false);
    if (ascii(title)) {
        request.url = url;
        request.content_type = "text/plain; charset=utf-8";
        request.headers.emplace_back("Title", title);
        request.body = message;
        return request;
    }
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    const std::string_view topic =
        path == std::string_view::npos ? std::string_view{} : url.substr(path + 1);
    request.url = std::string(url.substr(0, path)) + "/";
    request.body = "{\"topic\":" + json_text(topic.substr(0, topic.find_first_of("?#"))) +
                   ",\"title\":" + json_text(title) + ",\"message\":" + json_text(message) + "}";
    return request;
}

}  // namespace

HookRequest hook_request(const HookTarget& target, const Submission& submission) {
    if (target.format == HookFormat::ntfy) return ntfy_request(target.url, submission);
    HookRequest request;
    request.url = target.url;
    switch (target.format) {
        case HookFormat::slack:
            request.body = "{\"text\":" + json_text(slack_escaped(listing(submission))) + "}";
            break;
        case HookFormat::discord:
            request.body =
                "{\"content\":" + json_text(cut(listing(submission), DISCORD_MOST, true)) +
                ",\"allowed_mentions\":{\"parse\":[]}}";
            break;
        case HookFormat::teams:
            request.body = teams_body(submission);
            break;
        default:
            request.body = standard_body(submission);
            break;
    }
    return request;
}
