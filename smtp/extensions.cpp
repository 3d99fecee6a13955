/*
 * Turns a server's EHLO reply into flags and builds the base64 texts that log in by the methods
 * those flags name. The reply is cut into lines and each line into words, the first word deciding
 * what the others mean. The login builders put their fields together with the separators each
 * method asks for, then share one encoder.
 */
#include "smtp/extensions.h"

#include "form/text.h"
#include "mail/base64.h"

namespace {

// Each blank-separated word of the text, in turn.
template <typename Each>
void each_word(std::string_view text, Each each) {
    // Runs of blanks count as one, and leading or trailing ones give no empty word. The test for
    // npos matters: substr from npos would throw.
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(" \t");
        each(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
}

}  // namespace

// Flags are only ever turned on, so the order of the lines does not matter, and the methods of
// several AUTH lines add up.
Extensions ehlo_extensions(std::string_view reply) {
    Extensions found;
    bool first = true;
    while (!reply.empty()) {
        const std::size_t end = reply.find("\r\n");
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 2);
        // The first line greets; each later one is "250-" or "250 " and a keyword.
        if (first || line.size() < 4) {
            first = false;
            continue;
        }
        // Drops the code and its separator: "250-AUTH PLAIN" leaves "AUTH PLAIN". Shorter lines
        // were skipped above, as this would run past their end.
        line.remove_prefix(4);
        bool is_auth = false;
        bool keyword = true;
        each_word(line, [&](std::string_view word) {
            if (keyword) {
                keyword = false;
                // "AUTH=PLAIN LOGIN": what old servers sent before RFC 4954.
                if (text::equals_ignore_case(word.substr(0, 5), "AUTH=")) {
                    is_auth = true;
                    // What is left is already a method, so it goes on to the tests below:
                    // "AUTH=PLAIN LOGIN" gives PLAIN here and LOGIN as the next word.
                    word.remove_prefix(5);
                } else {
                    is_auth = text::equals_ignore_case(word, "AUTH");
                    found.starttls = found.starttls || text::equals_ignore_case(word, "STARTTLS");
                    found.eight_bit_mime =
                        found.eight_bit_mime || text::equals_ignore_case(word, "8BITMIME");
                    found.pipelining =
                        found.pipelining || text::equals_ignore_case(word, "PIPELINING");
                    found.chunking = found.chunking || text::equals_ignore_case(word, "CHUNKING");
                    return;
                }
            }
            // The parameters of other keywords end here, so a word such as LOGIN counts only on an
            // AUTH line.
            if (!is_auth) return;
            found.auth_plain = found.auth_plain || text::equals_ignore_case(word, "PLAIN");
            found.auth_login = found.auth_login || text::equals_ignore_case(word, "LOGIN");
            found.auth_xoauth2 = found.auth_xoauth2 || text::equals_ignore_case(word, "XOAUTH2");
            found.auth_oauthbearer =
                found.auth_oauthbearer || text::equals_ignore_case(word, "OAUTHBEARER");
        });
    }
    return found;
}

std::string auth_plain(std::string_view user, std::string_view password) {
    std::string credentials;
    // The NULs are appended by count, since a string literal would end at them. User "ann" and
    // password "pw" make 7 bytes before encoding.
    credentials.append(1, '\0').append(user).append(1, '\0').append(password);
    return base64_line(credentials);
}

std::string auth_xoauth2(std::string_view user, std::string_view token) {
    std::string credentials = "user=";
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the "a" of "auth" is one.
    credentials.append(user)
        .append(
            "\x01"
            "auth=Bearer ")
        .append(token)
        .append("\x01\x01");
    return base64_line(credentials);
}

std::string auth_oauthbearer(std::string_view user, std::string_view token) {
    // RFC 7628 3.1: in the authzid ',' and '=' are written =2C and =3D.
    std::string credentials = "n,a=";
    // A bare comma would end the name early in the header: user "a=b,c" is written "a=3Db=2Cc".
    for (const char c : user) {
        if (c == ',')
            credentials.append("=2C");
        else if (c == '=')
            credentials.append("=3D");
        else
            credentials.push_back(c);
    }
    credentials
        .append(
            ",\x01"
            "auth=Bearer ")
        .append(token)
        .append("\x01\x01");
    return base64_line(credentials);
}

std::string base64_line(std::string_view text) {
    std::string out;
    append_base64(out, text);
    return out;
}
