/*
 * Unit tests for the checks a mail form passes through: settings, link and word rules, aliases,
 * CAPTCHA verdicts, HTTPS answers, rate limits, one-time signatures and OAuth tokens. Most tests
 * run a table of inputs through one function and print the failing input, so a new case is usually
 * a new row. The tests that keep state make their own directory, open a new StateStore for each
 * call so that counts must survive on disk, and remove the directory at the end. Times are passed
 * in as fixed numbers, so no test waits for the clock. The Altcha test solves a real challenge and
 * then alters the solved payload one part at a time.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "captcha/altcha.h"
#include "captcha/captcha.h"
#include "captcha/vendor.h"
#include "checks/allow.h"
#include "checks/content.h"
#include "form/transfer_encoding.h"
#include "https/answer.h"
#include "https/url.h"
#include "mail/base64.h"
#include "oauth/token.h"
#include "settings/check.h"
#include "smtp/extensions.h"
#include "state/rate_limit.h"
#include "state/used.h"

namespace {

// Makes a new directory for one test and returns its path, or an empty string when mkdtemp fails.
// The caller has to remove it.
std::string temporary_directory() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vestrano-state-XXXXXX";
    return ::mkdtemp(name) ? name : "";
}

// What the directory holds, in bytes of disk and in files.
void disk_use(const std::string& dir, long long& blocks, int& files) {
    // Both results start from zero here, so whatever the caller's variables held before is not
    // added in.
    blocks = 0;
    files = 0;
    DIR* d = ::opendir(dir.c_str());
    // When opendir fails, d is null and the loop ends at once, which leaves both results at zero.
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        // This skips "." and "..", and with them any other name that begins with a dot.
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // st_blocks counts units of 512 bytes really allocated, so the holes of a sparse file add
        // nothing, as they would with st_size.
        if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) blocks += st.st_blocks * 512;
        // An entry counts as a file even when stat failed and its size could not be added.
        ++files;
    }
    if (d) ::closedir(d);
}

}  // namespace

TEST(RateLimitSetting, Periods) {
    // Each value is a number of forms, a slash and a period with its unit: 3/10m is 3 forms in 10
    // * 60 = 600 seconds.
    const struct {
        const char* value;
        unsigned long forms;
        long seconds;
    } good[] = {{"5/1h", 5, 3600},
                {"3/10m", 3, 600},
                {"20/1d", 20, 86400},
                {"1/30s", 1, 30},
                {"100/30d", 100, 30 * 86400}};
    for (const auto& c : good) {
        const auto limit = rate_limit_of(c.value);
        ASSERT_TRUE(limit) << c.value;
        EXPECT_EQ(limit->forms, c.forms) << c.value;
        EXPECT_EQ(limit->seconds, c.seconds) << c.value;
    }
    // These sit just past the bounds: 100 forms pass above but 101 do not, and 30d passes but 31d
    // does not. 721h is one hour more than 30 days, so the longest period holds in whatever unit
    // it is written. The unit is required and a trailing space is not ignored.
    for (const char* bad : {"5", "5/", "5/h", "0/1h", "101/1h", "5/1w", "5/31d", "/1h", "5/-1h",
                            "5/1h ", "a/1h", "5/721h"})
        EXPECT_FALSE(rate_limit_of(bad)) << bad;
}

TEST(GuardSettings, ValuesAndTheirCompanions) {
    // setting_problem returns an empty string for a value it accepts and a message otherwise.
    // These rows include both ends of the ranges: 0 and 1000 links, 0 and 300 for relay_keep.
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"captcha", "turnstile"},
             {"captcha", "altcha"},
             {"captcha_url", "https://verify.example.com:8443/siteverify?x=1"},
             {"captcha_score", "0"},
             {"captcha_score", "0.75"},
             {"captcha_score", "1.0"},
             {"max_links", "0"},
             {"max_links", "1000"},
             {"blocked", "viagra; cheap pills"},
             {"aliases", "sales: s@example.com; help: h@example.com, d@example.org"},
             {"cc", "a@example.com, b@example.com"},
             {"state", "/var/lib/vestrano"},
             {"relay_keep", "0"},
             {"relay_keep", "300"},
             {"deliver", "now"},
             {"deliver", "after-answer"}})
        EXPECT_EQ(setting_problem(name, value), "") << name << " " << value;
    // Each of these must give some message; its wording is left open. A score needs digits on both
    // sides of its dot, lists take no empty entry, an alias key may appear once only, and the
    // names of CAPTCHAs are matched in their exact letter case.
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"captcha", "Turnstile"},
             {"captcha_url", "http://verify.example.com/"},
             {"captcha_url", "https://"},
             {"captcha_score", "1.01"},
             {"captcha_score", ".5"},
             {"captcha_score", "0."},
             {"captcha_action", "two words"},
             {"max_links", "-1"},
             {"max_links", "1001"},
             {"blocked", "a;;b"},
             {"aliases", "sales"},
             {"aliases", ": s@example.com"},
             {"aliases", "a: s@example.com; a: t@example.com"},
             {"aliases", "a: <s@example.com>"},
             {"cc", "a@example.com,"},
             {"bcc", "nobody"},
             {"state", "relative/dir"},
             {"relay_keep", ""},
             {"relay_keep", "301"},
             {"relay_keep", "5s"},
             {"deliver", ""},
             {"deliver", "later"}})
        EXPECT_NE(setting_problem(name, value), "") << name << " " << value;
    // From here on values are judged together, since each can be fine alone and still lack its
    // companion. Delivery after the answer needs the directory in the second argument; immediate
    // delivery does not.
    EXPECT_EQ(delivery_problem("now", ""), "");
    EXPECT_EQ(delivery_problem("after-answer", "/var/spool/vestrano"), "");
    EXPECT_NE(delivery_problem("after-answer", ""), "");
    // With nothing set there is nothing to complain of. A CAPTCHA needs the second argument,
    // altcha needs the state directory as well, and a rate limit is refused without one.
    EXPECT_EQ(guard_problem("", "", "", ""), "");
    EXPECT_NE(guard_problem("hcaptcha", "", "", ""), "");
    EXPECT_EQ(guard_problem("hcaptcha", "s", "", ""), "");
    EXPECT_NE(guard_problem("altcha", "s", "", ""), "");
    EXPECT_EQ(guard_problem("altcha", "s", "/state", ""), "");
    EXPECT_NE(guard_problem("", "", "", "5/1h"), "");
}

TEST(LinkRule, CountsEachLinkOnce) {
    // The query is still form-encoded, so "+" and "%3A" have to be decoded before a link can be
    // recognised.
    const struct {
        const char* query;
        unsigned long links;
    } cases[] = {
        {"m=hello", 0},
        {"m=see+https://www.example.com/x", 1},  // the scheme and its www. are one link
        {"m=HTTP://a.example+Www.b.example+https://c", 3},
        {"a=http://a&b=www.b", 2},              // the fields together
        {"http%3A%2F%2Fa.example=x", 1},        // a name is a free field's too
        {"TO=http://a&SUBJECT=www.b&m=x", 0},   // control fields are no free fields
        {"website=http://a&m=x", 0},            // nor the honeypot
        {"g-recaptcha-response=www.x&m=x", 0},  // nor a token, with a CAPTCHA
        {"m=wwwx+http:/a+https:x", 0},
    };
    // HiddenFields names the honeypot and says whether a CAPTCHA is in use; the rows on the
    // website field and on the token depend on these two values.
    for (const auto& c : cases)
        EXPECT_EQ(count_links(c.query, HiddenFields{"website", true}, "", ""), c.links) << c.query;
    // Every field the mail carries: the subject and the sender's address too.
    EXPECT_EQ(count_links("m=x", {}, "visit HTTP://spam.example", ""), 1U);
    EXPECT_EQ(count_links("m=x", {}, "", "www.spam.example"), 1U);
    // One link in the field, one in the subject and one in the sender's address add up to 3.
    EXPECT_EQ(count_links("m=www.a", {}, "https://b", "http://c"), 3U);
}

TEST(WordRule, AnyFreeFieldOrTheSubject) {
    // Entries are split at semicolons, and an entry may hold spaces: "cheap pills" is one phrase,
    // not two words.
    const std::string_view list = "viagra; cheap pills ";
    EXPECT_TRUE(holds_blocked(list, "m=Buy+VIAGRA", {}, ""));
    EXPECT_TRUE(holds_blocked(list, "m=x", {}, "Cheap Pills today"));
    // Here the blocked word is the name of the field, which counts just as its value does.
    EXPECT_TRUE(holds_blocked(list, "viagra=1", {}, ""));
    // Both words are present but not side by side, so the phrase does not match.
    EXPECT_FALSE(holds_blocked(list, "m=cheap+and+pills", {}, ""));
    // FROM is a control field, not a free one, so a blocked word inside the address does not
    // count.
    EXPECT_FALSE(holds_blocked(list, "FROM=viagra%40x.example&m=x", {}, ""));
    // An empty list blocks nothing, even where the text would match a word of another list.
    EXPECT_FALSE(holds_blocked("", "m=viagra", {}, "viagra"));
}

TEST(WordRule, LetterCaseAsideInEveryScript) {
    // The queries hold UTF-8 in percent form, so they must be decoded to bytes and then compared
    // by character. The rows cover letters of two bytes and of four, because folding ASCII alone,
    // or single bytes, would miss them.
    const struct {
        const char* list;
        const char* query;
        bool blocked;
    } cases[] = {
        {"казино", "m=%D0%9A%D0%90%D0%97%D0%98%D0%9D%D0%9E", true},  // КАЗИНО
        {"КАЗИНО", "m=%D0%BA%D0%B0%D0%B7%D0%B8%D0%BD%D0%BE", true},  // казино
        {"café", "m=CAF%C3%89", true},                               // CAFÉ
        {"straße", "m=STRA%C3%9FE", true},                           // ß has no simple upper
        {"σοφία", "m=%CE%A3%CE%9F%CE%A6%CE%8A%CE%91", true},         // ΣΟΦΊΑ
        {"ǆ", "m=%C7%84", true},                                     // Ǆ
        {"𐐨", "m=%F0%90%90%80", true},                               // Deseret 𐐀
        {"café", "m=cafe", false},                                   // no accent folding
        {"casino", "m=%FF%FECASINO%C3", true},                       // stray bytes kept
    };
    // The last row has bytes that are not valid UTF-8 around the word; they must neither stop the
    // search nor hide the word between them.
    for (const auto& c : cases)
        EXPECT_EQ(holds_blocked(c.list, c.query, {}, ""), c.blocked) << c.list;
}

TEST(Aliases, KeysAndTheirAddresses) {
    // The spaces around keys, commas and semicolons are deliberate: they must not end up in the
    // addresses.
    const std::string_view aliases = "sales: s@example.com; Help: h@example.com , d@example.org";
    EXPECT_EQ(alias_addresses(aliases, "help"),
              (std::vector<std::string>{"h@example.com", "d@example.org"}));
    // The key asked for is trimmed and compared without regard to letter case.
    EXPECT_EQ(alias_addresses(aliases, " SALES "), std::vector<std::string>{"s@example.com"});
    // Only keys are looked up. An address from the list is not a key, so it gives no result, and
    // neither does an empty key.
    EXPECT_FALSE(alias_addresses(aliases, "s@example.com"));
    EXPECT_FALSE(alias_addresses(aliases, ""));
}

TEST(VendorAnswer, Verdicts) {
    using Kind = CaptchaVerdict::Kind;
    // The default rules ask for no hostname and no action but do judge a score: below, 0.4 fails
    // and 0.5 passes.
    const VendorRules plain;
    VendorRules strict;
    // The strict rules add a list of allowed hostnames, a higher score and an action. A missing
    // hostname or action then fails like a wrong one, while a missing score is let pass.
    strict.referers = "example.com; www.example.org";
    strict.lowest_score = 0.7;
    strict.action = "contact";
    const struct {
        const char* json;
        // A reference, so the two rule objects above must outlive the table.
        const VendorRules& rules;
        Kind kind;
        const char* errors;
    } cases[] = {
        {R"({"success":true})", plain, Kind::solved, ""},
        {R"({"success":false,"error-codes":["invalid-input-response","bad-request"]})", plain,
         Kind::failed, "invalid-input-response,bad-request"},
        {R"({"success":false})", plain, Kind::failed, ""},
        {R"({"success":"true"})", plain, Kind::unavailable, "bad-json"},
        {R"({"error-codes":[]})", plain, Kind::unavailable, "bad-json"},
        {R"([true])", plain, Kind::unavailable, "bad-json"},
        {R"({"success":true)", plain, Kind::unavailable, "bad-json"},
        {"", plain, Kind::unavailable, "bad-json"},
        {R"({"success":true,"score":0.4})", plain, Kind::failed, "score-too-low"},
        {R"({"success":true,"score":0.5})", plain, Kind::solved, ""},
        {R"({"success":true,"hostname":"WWW.example.org","score":0.9,"action":"contact"})", strict,
         Kind::solved, ""},
        {R"({"success":true,"hostname":"evil.example","score":0.9,"action":"contact"})", strict,
         Kind::failed, "hostname-not-allowed"},
        {R"({"success":true,"score":0.9,"action":"contact"})", strict, Kind::failed,
         "hostname-not-allowed"},
        {R"({"success":true,"hostname":"example.com","action":"contact"})", strict, Kind::solved,
         ""},  // no score: none to judge
        {R"({"success":true,"hostname":"example.com","score":0.9,"action":"login"})", strict,
         Kind::failed, "action-mismatch"},
        {R"({"success":true,"hostname":"example.com","score":0.9})", strict, Kind::failed,
         "action-mismatch"},
    };
    // Three outcomes are kept apart. Solved and failed need a JSON object whose "success" is a
    // real boolean; anything else, even the string "true", is unavailable, so a broken answer is
    // not taken for a visitor's failure. The vendor's error codes are joined with commas.
    for (const auto& c : cases) {
        const CaptchaVerdict v = judge_vendor_answer(c.json, c.rules);
        EXPECT_EQ(v.kind, c.kind) << c.json;
        EXPECT_EQ(v.errors, c.errors) << c.json;
    }
    // Each value is escaped, so the "&" and "=" in the secret stay inside their field and cannot
    // start another. A space becomes %20, and a literal plus becomes %2B.
    EXPECT_EQ(verify_request("s&c=t", "a b+c", "::1"),
              "secret=s%26c%3Dt&response=a%20b%2Bc&remoteip=%3A%3A1");
}

TEST(CaptchaToken, EachVendorsField) {
    // The query holds three tokens at once, so each call shows which field the vendor's name
    // selects.
    const std::string_view q = "g-recaptcha-response=g&h-captcha-response=h&altcha=a";
    EXPECT_EQ(captcha_token(q, "hcaptcha"), "h");
    EXPECT_EQ(captcha_token(q, "recaptcha"), "g");
    EXPECT_EQ(captcha_token(q, "turnstile"), "g");  // compatibility mode
    EXPECT_EQ(captcha_token(q, "altcha"), "a");
    // The vendor's own field is present but empty, so the g-recaptcha-response field is used
    // instead.
    EXPECT_EQ(captcha_token("h-captcha-response=&g-recaptcha-response=g", "hcaptcha"), "g");
    EXPECT_EQ(captcha_token("altcha=", "altcha"), "");
    // For altcha there is no such fallback: another vendor's token gives an empty string.
    EXPECT_EQ(captcha_token("g-recaptcha-response=g", "altcha"), "");
}

TEST(HttpAnswer, WhatTheParserTakes) {
    using State = HttpAnswer::State;
    const struct {
        const char* bytes;
        // True once the peer has closed the connection. The same bytes can mean "wait for more"
        // before that and "cut short" after it.
        bool closed;
        State state;
        int status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"a\"", false, State::complete, 200,
         "{\"a\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"", false, State::incomplete, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"", true, State::bad, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false,
         State::complete, 200, "{}"},
        {"HTTP/1.0 503 Busy\r\n\r\nlater", false, State::incomplete, 0, ""},
        {"HTTP/1.0 503 Busy\r\n\r\nlater", true, State::complete, 503, "later"},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, State::complete,
         302, ""},
        {"SMTP 220 hello\r\n\r\n", false, State::bad, 0, ""},
        {"", true, State::bad, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, State::bad, 0, ""},
    };
    // With a Content-Length of 4 and two bytes there, the answer is incomplete while open and bad
    // once closed. Without a length the body runs until the close, so "later" is complete only
    // then. A length of 70000 is refused from the header alone, before any body arrives. Status
    // and body stay 0 and empty unless the answer is complete.
    for (const auto& c : cases) {
        const HttpAnswer a = parse_answer(c.bytes, c.closed);
        EXPECT_EQ(a.state, c.state) << c.bytes;
        EXPECT_EQ(a.status, c.status) << c.bytes;
        EXPECT_EQ(a.body, c.body) << c.bytes;
    }
}

TEST(HttpsUrl, Parts) {
    auto u = https_url("https://challenges.cloudflare.com/turnstile/v0/siteverify");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->peer.host, "challenges.cloudflare.com");
    // No port is written in the URL, so the HTTPS default is filled in.
    EXPECT_EQ(u->peer.port, "443");
    EXPECT_EQ(u->host, "challenges.cloudflare.com");
    EXPECT_EQ(u->target, "/turnstile/v0/siteverify");
    // The scheme is accepted in capitals. There is no path, so the target gets a "/" before its
    // query, and the fragment is left out since it is not sent to a server.
    u = https_url("HTTPS://127.0.0.1:8443?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->peer.port, "8443");
    EXPECT_TRUE(u->peer.numeric);
    EXPECT_EQ(u->target, "/?x=1");
    u = https_url("https://[::1]/v");
    ASSERT_TRUE(u);
    // The brackets belong to the URL's syntax and are taken off the address to connect to.
    EXPECT_EQ(u->peer.host, "::1");
    EXPECT_EQ(u->peer.port, "443");
    // A URL is refused for another scheme, an empty host, a user name, a port above 65535 or a
    // space in the host.
    for (const char* bad : {"http://example.com/", "https://", "https://user@example.com/",
                            "https://example.com:99999/", "https://exa mple.com/"})
        EXPECT_FALSE(https_url(bad)) << bad;
}

// A solver as the widget's: counters from 0 until the key begins with the prefix.
std::string solved_payload(const std::string& challenge, unsigned most) {
    const nlohmann::json c = nlohmann::json::parse(challenge);
    // Turns hex text into raw bytes, two digits at a time: "0aff" gives 0x0A and 0xFF. Salt and
    // nonce go into the key derivation as bytes, not as their hex text.
    const auto bytes = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    const std::string salt = bytes(c["parameters"]["salt"]);
    // The prefix stays hex text, because it is compared with the key written in hex.
    const std::string prefix = c["parameters"]["keyPrefix"];
    for (unsigned counter = 0; counter <= most; ++counter) {
        std::string password = bytes(c["parameters"]["nonce"]);
        // The counter follows the nonce as four bytes, the highest first: 5 is appended as 00 00
        // 00 05. Another order would derive other keys than check_altcha does.
        for (int shift = 24; shift >= 0; shift -= 8)
            password.push_back(static_cast<char>((counter >> shift) & 0xFF));
        unsigned char key[32];
        // PBKDF2 with HMAC-SHA-256; the challenge's cost is the number of iterations, and the key
        // fills all 32 bytes.
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), c["parameters"]["cost"].get<int>(),
                          EVP_sha256(), sizeof key, key);
        // 64 digits and a final NUL. Each snprintf writes two digits and a NUL, which the next one
        // overwrites.
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        // rfind from position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest.
        if (std::string(hex).rfind(prefix, 0) != 0) continue;
        // The challenge goes back whole, with its signature, beside the counter and the key found.
        const nlohmann::json payload = {{"challenge", c},
                                        {"solution", {{"counter", counter}, {"derivedKey", hex}}}};
        std::string out;
        append_base64(out, payload.dump());
        return out;
    }
    // No counter up to the limit fitted; the caller tests for this empty string.
    return {};
}

// Decodes a payload, lets edit change its JSON and encodes it again, so that a forgery differs
// from the good payload in just that part. The payload must be valid base64 holding JSON, as the
// result is used unchecked.
std::string reencoded(const std::string& payload,
                      const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json p = nlohmann::json::parse(*base64_decoded(payload));
    edit(p);
    std::string out;
    append_base64(out, p.dump());
    return out;
}

TEST(Altcha, ItsOwnChallengeSolvedAndForged) {
    // Little work, so that the solver above finishes quickly.
    const AltchaWork quick{10, 3, 5};
    const std::time_t now = 1798200000;
    const auto challenge = altcha_challenge("key", now, quick);
    ASSERT_TRUE(challenge);
    const std::string payload = solved_payload(*challenge, quick.most);
    ASSERT_FALSE(payload.empty());
    const AltchaCheck good = check_altcha(payload, "key", now);
    EXPECT_TRUE(good.verified) << good.why;
    // A challenge lives 600 seconds; the table below asks again at 601 and must be told it has
    // expired.
    EXPECT_EQ(good.expires, now + 600);
    EXPECT_EQ(good.signature.size(), 64u);
    const struct {
        std::string payload;
        std::string secret;
        std::time_t at;
        const char* why;
    } refused[] = {
        {payload, "other key", now, "bad-signature"},
        {payload, "key", now + 601, "expired"},
        {reencoded(payload, [](nlohmann::json& p) { p["solution"]["counter"] = 99; }), "key", now,
         "bad-solution"},
        {reencoded(payload, [](nlohmann::json& p) { p["solution"]["counter"] = -1; }), "key", now,
         "bad-solution"},
        {reencoded(payload,
                   [](nlohmann::json& p) {
                       // The same key in capital hex digits is refused: the derived key is
                       // compared as lower-case text, so one solution has one spelling.
                       std::string k = p["solution"]["derivedKey"];
                       for (char& c : k) c = static_cast<char>(std::toupper(c));
                       p["solution"]["derivedKey"] = k;
                   }),
         "key", now, "bad-solution"},
        {reencoded(payload, [](nlohmann::json& p) { p["challenge"]["parameters"]["cost"] = 1; }),
         "key", now, "bad-signature"},
        {reencoded(payload,
                   [](nlohmann::json& p) { p["challenge"]["parameters"].erase("expiresAt"); }),
         "key", now, "no-expiry"},
        {reencoded(payload, [](nlohmann::json& p) { p["challenge"].erase("signature"); }), "key",
         now, "bad-signature"},
        {"eyJjaGFsbGVuZ2UiOm51bGwsInNvbHV0aW9uIjpudWxsLCJ0ZXN0Ijp0cnVlfQ==", "key", now,
         "no-challenge"},  // the widget's test mode
        {"bm90IGpzb24=", "key", now, "no-challenge"},
        {"***", "key", now, "not-base64"},
    };
    // The reasons show what is guarded by what. Changing the cost breaks the signature, since the
    // parameters are signed; changing the counter or key leaves the signature good and fails the
    // solution. A missing expiry is reported as such, ahead of the signature it also upsets.
    for (const auto& r : refused) {
        const AltchaCheck check = check_altcha(r.payload, r.secret, r.at);
        EXPECT_FALSE(check.verified) << r.why;
        EXPECT_EQ(check.why, r.why);
    }
}

TEST(RateLimit, CountsWithinThePeriodAndForgets) {
    const std::string dir = temporary_directory();
    const RateLimit limit{2, 60};
    // Dividing and multiplying rounds down to the start of a period, so t lies ten seconds into
    // one and the next begins at t + 50.
    const std::time_t t = 1798200000 / 60 * 60 + 10;
    using Kind = RateVerdict::Kind;
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 1).kind, Kind::allowed);
    const RateVerdict over = count_form(StateStore(dir), limit, "192.0.2.1", t + 2);
    EXPECT_EQ(over.kind, Kind::limited);
    // The form from t leaves the count at t + 60, which is 58 seconds after t + 2.
    EXPECT_EQ(over.retry_after, 58);
    // Into the next period the counts come along; the first leaves at t + 60.
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 55).kind, Kind::limited);
    // At t + 60 only the form from t + 1 is left, so one more fits; at t + 61 that one has gone
    // too. The forms refused at t + 2 and t + 55 were not counted, or this one would be refused.
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 60).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 61).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 62).kind, Kind::limited);
    // IPv6 by its /64; an IPv4-mapped address as the IPv4 one.
    EXPECT_EQ(count_form(StateStore(dir), limit, "2001:db8::1", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "2001:db8::ffff:1", t).kind, Kind::allowed);
    // The third address differs only past the first 64 bits, so it meets a full count; the next
    // one differs within them and starts its own.
    EXPECT_EQ(count_form(StateStore(dir), limit, "2001:db8:0:0:1::", t).kind, Kind::limited);
    EXPECT_EQ(count_form(StateStore(dir), limit, "2001:db8:0:1::1", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "::ffff:192.0.2.9", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "::ffff:192.0.2.10", t).kind, Kind::allowed);
    // Two periods later the old tables are gone: nothing of an address stays.
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.200", t + 200).kind, Kind::allowed);
    long long blocks = 0;
    int files = 0;
    disk_use(dir, blocks, files);
    EXPECT_EQ(files, 1);
    // A missing directory gives its own verdict, so the caller can tell a store that failed from a
    // limit reached.
    EXPECT_EQ(count_form(StateStore(dir + "/missing"), limit, "192.0.2.1", t).kind,
              Kind::unavailable);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(RateLimit, OneAddressOneCountHoweverWritten) {
    const std::string dir = temporary_directory();
    const RateLimit limit{4, 60};
    const std::time_t t = 1798200000 / 60 * 60 + 10;
    // Four spellings use up a limit of four, so the fifth form shows whether they shared one
    // count. In the last spelling 102:304 is hex for the bytes 1, 2, 3, 4.
    for (const char* written : {"1.2.3.4", "::ffff:1.2.3.4", "::FFFF:1.2.3.4", "::ffff:102:304"})
        EXPECT_EQ(count_form(StateStore(dir), limit, written, t).kind, RateVerdict::Kind::allowed)
            << written;
    EXPECT_EQ(count_form(StateStore(dir), limit, "1.2.3.4", t).kind, RateVerdict::Kind::limited);
    // The zone after "%" and the letter case are ignored, and the three addresses share one /64.
    for (const char* written : {"2001:db8::1", "2001:db8::1%eth0", "2001:DB8::2", "2001:db8::3%1"})
        EXPECT_EQ(count_form(StateStore(dir), limit, written, t).kind, RateVerdict::Kind::allowed)
            << written;
    EXPECT_EQ(count_form(StateStore(dir), limit, "2001:db8::9%lo", t).kind,
              RateVerdict::Kind::limited);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(RateLimit, AFormTakenBackIsNotCounted) {
    const std::string dir = temporary_directory();
    const RateLimit limit{2, 60};
    const std::time_t t = 1798200000 / 60 * 60 + 10;
    // Five forms refused after they were let in: none of them counts.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + i).kind,
                  RateVerdict::Kind::allowed);
        // The first time is when the form was counted, the second is the present; both are needed
        // to find the entry again.
        uncount_form(StateStore(dir), limit, "192.0.2.1", t + i, t + i);
    }
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 5).kind,
              RateVerdict::Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 6).kind,
              RateVerdict::Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.1", t + 7).kind,
              RateVerdict::Kind::limited);
    // Taken back in the next period, where its times have moved.
    const std::time_t later = t + 60 - 10 + 3;  // the next period, the two forms still counted
    // The next period starts at t + 50, so later, at t + 53, is three seconds into it. The form
    // from t + 40 is only 13 seconds old then and would still count. Two forms are let in
    // afterwards only if it was really taken back.
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.2", t + 40).kind,
              RateVerdict::Kind::allowed);
    uncount_form(StateStore(dir), limit, "192.0.2.2", t + 40, later);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.2", later).kind,
              RateVerdict::Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.2", later).kind,
              RateVerdict::Kind::allowed);
    EXPECT_EQ(count_form(StateStore(dir), limit, "192.0.2.2", later).kind,
              RateVerdict::Kind::limited);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(RateLimit, AFloodOfNewAddressesFreesNoLimitedOne) {
    const std::string dir = temporary_directory();
    const RateLimit limit{3, 3600};
    const std::time_t t = 1798200000 / 3600 * 3600 + 5;
    const char* limited[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4",
                             "198.51.100.5"};
    for (const char* address : limited)
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(count_form(StateStore(dir), limit, address, t).kind,
                      RateVerdict::Kind::allowed);
    // 200,000 other addresses post one form each within the hour.
    for (int i = 0; i < 200000; ++i) {
        // Spreads i over three bytes so that each i has its own address: 70000 becomes
        // 10.1.17.112.
        const std::string address = "10." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        // The verdict is dropped on purpose: only the effect on the five limited addresses
        // matters. The times run over 3000 seconds and start again, so they do not only rise.
        static_cast<void>(count_form(StateStore(dir), limit, address, t + 1 + i % 3000));
    }
    // t + 3100 is still within the hour of the first forms. Had the flood pushed out a count, its
    // address would be allowed here.
    for (const char* address : limited)
        EXPECT_EQ(count_form(StateStore(dir), limit, address, t + 3100).kind,
                  RateVerdict::Kind::limited)
            << address;
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(RateLimit, ManyAddressesBoundedDisk) {
    const std::string dir = temporary_directory();
    const RateLimit limit{5, 3600};
    // Exactly the start of a period, so that t + i % 3600 stays within it and a single table is
    // enough.
    const std::time_t t = 1798200000 / 3600 * 3600;
    for (int i = 0; i < 100000; ++i) {
        const std::string address = "10." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        // Each address sends one form, so a refusal here would mean that counts of different
        // addresses had run together.
        ASSERT_EQ(count_form(StateStore(dir), limit, address, t + i % 3600).kind,
                  RateVerdict::Kind::allowed)
            << address;
    }
    long long blocks = 0;
    int files = 0;
    disk_use(dir, blocks, files);
    EXPECT_EQ(files, 1);
    // 2^17 slots of 28 bytes and a page of header, whatever the addresses.
    EXPECT_LE(blocks, 4096 + (1 << 17) * 28 + 4096);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(RateLimit, ProcessesAtTheSameMomentCountTogether) {
    const std::string dir = temporary_directory();
    const RateLimit limit{50, 3600};
    const std::time_t t = 1798200000 / 3600 * 3600 + 5;
    // Eight processes send ten forms each from one address: 50 are let in.
    std::vector<pid_t> children;
    // 80 forms are sent in all against a limit of 50, so the limit is reached while the processes
    // still compete.
    for (int p = 0; p < 8; ++p) {
        const pid_t child = ::fork();
        // The child returns its count as its exit status, where a number up to 10 fits. It leaves
        // by _exit, so it neither runs on into the rest of the test nor flushes output buffers
        // copied from the parent.
        if (child == 0) {
            int allowed = 0;
            for (int i = 0; i < 10; ++i)
                allowed += count_form(StateStore(dir), limit, "192.0.2.1", t).kind ==
                           RateVerdict::Kind::allowed;
            ::_exit(allowed);
        }
        children.push_back(child);
    }
    int allowed = 0;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        allowed += WEXITSTATUS(status);
    }
    // More than 50 would mean that two processes read the same count and one update was lost.
    EXPECT_EQ(allowed, 50);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(UsedOnce, FirstThenAgainUntilItExpires) {
    const std::string dir = temporary_directory();
    const std::time_t now = 1798200000;
    // The arguments after the key are the time it expires and the present time.
    EXPECT_EQ(use_once(StateStore(dir), "sig-a", now + 600, now), FirstUse::first);
    // The second use is recognised through a new StateStore, so the memory is in the directory and
    // not in the object.
    EXPECT_EQ(use_once(StateStore(dir), "sig-a", now + 600, now + 5), FirstUse::again);
    EXPECT_EQ(use_once(StateStore(dir), "sig-b", now + 600, now + 5), FirstUse::first);
    // A table whose time has passed is removed when a later one is made.
    EXPECT_EQ(use_once(StateStore(dir), "sig-c", now + 4000, now + 3000), FirstUse::first);
    long long blocks = 0;
    int files = 0;
    disk_use(dir, blocks, files);
    // At now + 3000 the first table, good until about now + 600, is out of date, so only the new
    // one remains.
    EXPECT_EQ(files, 1);
    // A store that cannot be opened must not answer "first", or a used signature could be used
    // again.
    EXPECT_EQ(use_once(StateStore(dir + "/missing"), "sig-a", now + 600, now),
              FirstUse::unavailable);
    EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

TEST(OAuth, TheSaslStringsAndTheTokenAnswer) {
    // user=USER^Aauth=Bearer TOKEN^A^A, and RFC 7628's GS2 header with ',' and '=' escaped.
    EXPECT_EQ(*base64_decoded(auth_xoauth2("a@example.com", "t0k")),
              std::string("user=a@example.com\x01") + "auth=Bearer t0k\x01\x01");
    // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(*base64_decoded(auth_oauthbearer("a,b=c@example.com", "t0k")),
              std::string("n,a=a=2Cb=3Dc@example.com,\x01") + "auth=Bearer t0k\x01\x01");
    const std::time_t now = 1798200000;
    const struct {
        const char* json;
        const char* token;
        long lifetime;
    } answers[] = {
        {R"({"access_token":"abc","expires_in":3599,"token_type":"Bearer"})", "abc", 3599},
        {R"({"access_token":"abc"})", "abc", 3600},
        {R"({"access_token":"abc","expires_in":"1800"})", "abc", 1800},
        {R"({"access_token":"abc","expires_in":-5})", "abc", 3600},
    };
    // A lifetime may be a number or digits in a string. When it is absent or negative, 3600
    // seconds are assumed.
    for (const auto& a : answers) {
        const auto token = token_of_answer(a.json, now);
        ASSERT_TRUE(token) << a.json;
        EXPECT_EQ(token->value, a.token);
        EXPECT_EQ(token->expires, now + a.lifetime) << a.json;
    }
    for (const char* bad :
         {R"({"token_type":"Bearer"})", R"({"access_token":""})", R"({"access_token":5})",
          R"({"access_token":"a\u0001b"})", R"({"access_token":"a\r\nQUIT"})", "not json", "[]"})
        EXPECT_FALSE(token_of_answer(bad, now)) << bad;
    // With no token URL a password is fine. With one, the client, the user and the relay must all
    // be given and the password left empty.
    EXPECT_EQ(oauth_problem("", "", "pw", "", ""), "");
    EXPECT_EQ(oauth_problem("https://t.example/token", "app", "", "me@example.com", "smtp.x"), "");
    EXPECT_NE(oauth_problem("https://t.example/token", "app", "pw", "me@example.com", "smtp.x"),
              "");
    EXPECT_NE(oauth_problem("https://t.example/token", "app", "", "", "smtp.x"), "");
    EXPECT_NE(oauth_problem("https://t.example/token", "", "", "me@example.com", "smtp.x"), "");
    EXPECT_NE(oauth_problem("https://t.example/token", "app", "", "me@example.com", ""), "");
}
