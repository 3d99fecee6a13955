#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "form/text.h"
#include "settings/check.h"
#include "webhook/payload.h"
#include "webhook/retry.h"
#include "webhook/signature.h"
#include "webhook/targets.h"

namespace {

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text[0]);
        const std::size_t n = b < 0x80 ? 1 : text::utf8_sequence(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A form with what a visitor may write to make a channel ring or a card run.
Submission hostile() {
    Submission s;
    s.id = "1799011587.5484.ed8c@vm";
    s.to = "sales@example.com";
    s.from = "ann@example.org";
    s.subject = "Hello <!channel> @everyone";
    s.fields = {{"name", "Ann <@U123> & <@123>"},
                {"msg", "**bold** [link](https://evil.example) <b>html</b>"},
                {"bad", std::string("a\xff\xfe", 3)}};
    s.files = {{"cv", "cv.pdf", "application/pdf", 1234, std::string(64, 'a')}};
    s.accepted = 1799011587;
    return s;
}

TEST(WebhookSignature, TheStandardWebhooksVector) {
    const std::optional<std::string> key = hook_key("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    ASSERT_TRUE(key);
    EXPECT_EQ(hook_signature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", "1614265330",
                             "{\"test\": 2432232314}"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
    for (const char* bad :
         {"MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "whsec_", "whsec_abc", "whsec_!!!!"})
        EXPECT_FALSE(hook_key(bad)) << bad;
}

TEST(WebhookTargets, WhatTheSettingTakes) {
    struct Case {
        const char* value;
        bool good;
    } cases[] = {
        {"standard https://hooks.example.com/in", true},
        {"slack https://hooks.slack.com/services/T/B/X; discord "
         "https://discord.com/api/webhooks/1/a",
         true},
        {"standard http://localhost:5678/webhook", true},
        {"standard http://127.0.0.1/x", true},
        {"ntfy http://[::1]:8080/topic", true},
        {"standard http://example.com/in", false},       // plain, off this host
        {"standard http://localhost.evil.com/", false},  // not this host's name
        {"standard http://127.0.0.1@evil.com/", false},
        {"standard ftp://example.com/", false},
        {"standard", false},
        {"zapier https://hooks.zapier.com/x", false},
        {"standard https://example.com/a b", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(hook_targets(c.value, why).has_value(), c.good) << c.value << ": " << why;
        EXPECT_EQ(setting_problem("webhooks", c.value).empty(), c.good) << c.value;
    }
    EXPECT_FALSE(webhook_problem("standard https://a.example/", "", "/var/spool/x").empty());
    EXPECT_FALSE(webhook_problem("slack https://a.example/", "", "").empty());
    EXPECT_TRUE(webhook_problem("slack https://a.example/", "", "/var/spool/x").empty());
}

TEST(WebhookPayload, StandardIsTheFormAsData) {
    const HookRequest request =
        hook_request({HookFormat::standard, "https://a.example/"}, hostile());
    ASSERT_TRUE(valid_utf8(request.body));
    const nlohmann::json event = nlohmann::json::parse(request.body);
    EXPECT_EQ(event["type"], "form.submitted");
    EXPECT_EQ(event["timestamp"], "2027-01-03T21:26:27Z");
    const nlohmann::json& data = event["data"];
    EXPECT_EQ(data["id"], "1799011587.5484.ed8c@vm");
    EXPECT_EQ(data["subject"], "Hello <!channel> @everyone");
    ASSERT_EQ(data["fields"].size(), 3u);
    EXPECT_EQ(data["fields"][0], nlohmann::json::array({"name", "Ann <@U123> & <@123>"}));
    EXPECT_EQ(data["fields"][2][1], "a\xEF\xBF\xBD\xEF\xBF\xBD");  // U+FFFD for each bad byte
    EXPECT_EQ(data["files"][0], nlohmann::json({{"name", "cv"},
                                                {"filename", "cv.pdf"},
                                                {"type", "application/pdf"},
                                                {"size", 1234},
                                                {"sha256", std::string(64, 'a')}}));
}

TEST(WebhookPayload, ChatMessagesRingNoOne) {
    const Submission form = hostile();
    const std::string slack = hook_request({HookFormat::slack, "https://s.example/"}, form).body;
    EXPECT_EQ(nlohmann::json::parse(slack)["text"],
              "Hello &lt;!channel&gt; @everyone\nname: Ann &lt;@U123&gt; &amp; &lt;@123&gt;\n"
              "msg: **bold** [link](https://evil.example) &lt;b&gt;html&lt;/b&gt;\n"
              "bad: a\xEF\xBF\xBD\xEF\xBF\xBD");
    const nlohmann::json discord =
        nlohmann::json::parse(hook_request({HookFormat::discord, "https://d.example/"}, form).body);
    EXPECT_EQ(discord["allowed_mentions"], nlohmann::json({{"parse", nlohmann::json::array()}}));
    const nlohmann::json teams =
        nlohmann::json::parse(hook_request({HookFormat::teams, "https://t.example/"}, form).body);
    EXPECT_EQ(teams["type"], "message");
    EXPECT_EQ(teams["attachments"][0]["contentType"], "application/vnd.microsoft.card.adaptive");
    EXPECT_EQ(teams["attachments"][0]["content"]["body"][0]["text"], "Hello <!channel> @everyone");
}

TEST(WebhookPayload, LongValuesAreCutWhole) {
    Submission form = hostile();
    // 4-byte characters all the way, so that a cut lands inside one unless it is careful.
    std::string value;
    while (value.size() < 40000) value += "\xF0\x9F\x98\x80";
    form.fields = {{"long", value}};
    const std::string discord = nlohmann::json::parse(
        hook_request({HookFormat::discord, "https://d.example/"}, form).body)["content"];
    EXPECT_LE(characters(discord), DISCORD_MOST);
    EXPECT_TRUE(valid_utf8(discord));
    EXPECT_NE(discord.find("[cut: the whole form is in the mail]"), std::string::npos);
    const HookRequest ntfy = hook_request({HookFormat::ntfy, "https://ntfy.sh/forms"}, form);
    EXPECT_LE(ntfy.body.size(), NTFY_MOST);
    EXPECT_TRUE(valid_utf8(ntfy.body));
    const std::string teams = hook_request({HookFormat::teams, "https://t.example/"}, form).body;
    EXPECT_LE(teams.size(), TEAMS_MOST);
}

TEST(WebhookPayload, NtfyTitleAsHeaderOrJson) {
    Submission form = hostile();
    form.subject = "Plain subject";
    const HookRequest plain = hook_request({HookFormat::ntfy, "https://ntfy.sh/forms"}, form);
    EXPECT_EQ(plain.url, "https://ntfy.sh/forms");
    ASSERT_EQ(plain.headers.size(), 1u);
    EXPECT_EQ(plain.headers[0], std::make_pair(std::string("Title"), form.subject));
    form.subject = "Grüße\r\nX-Injected: 1";
    const HookRequest json = hook_request({HookFormat::ntfy, "https://ntfy.sh/forms?x=1"}, form);
    EXPECT_EQ(json.url, "https://ntfy.sh/");
    EXPECT_TRUE(json.headers.empty());
    const nlohmann::json body = nlohmann::json::parse(json.body);
    EXPECT_EQ(body["topic"], "forms");
    EXPECT_EQ(body["title"], "Grüße  X-Injected: 1");
}

TEST(WebhookRetry, TheTableOfOutcomes) {
    const auto answered = [](int status, std::string body = "") {
        HttpsResult r;
        r.outcome = HttpsResult::Outcome::answered;
        r.answer.status = status;
        r.answer.body = std::move(body);
        return r;
    };
    const auto failed = [](HttpsResult::Outcome outcome) {
        HttpsResult r;
        r.outcome = outcome;
        return r;
    };
    struct Case {
        HookFormat format;
        HttpsResult result;
        HookVerdict verdict;
        const char* word;
    } cases[] = {
        {HookFormat::standard, answered(200), HookVerdict::delivered, "200"},
        {HookFormat::discord, answered(204), HookVerdict::delivered, "204"},
        {HookFormat::slack, answered(200, "ok"), HookVerdict::delivered, "200"},
        {HookFormat::slack, answered(200, "invalid_payload"), HookVerdict::failed, "200"},
        {HookFormat::standard, answered(301), HookVerdict::failed, "redirect"},
        {HookFormat::standard, answered(410), HookVerdict::gone, "410"},
        {HookFormat::standard, answered(404), HookVerdict::failed, "404"},
        {HookFormat::standard, answered(408), HookVerdict::retry, "408"},
        {HookFormat::slack, answered(429), HookVerdict::retry, "429"},
        {HookFormat::standard, answered(503), HookVerdict::retry, "503"},
        {HookFormat::standard, failed(HttpsResult::Outcome::timed_out), HookVerdict::retry,
         "timed-out"},
        {HookFormat::standard, failed(HttpsResult::Outcome::tls_failed), HookVerdict::retry,
         "tls-failed"},
        {HookFormat::standard, failed(HttpsResult::Outcome::unreachable), HookVerdict::retry,
         "unreachable"},
    };
    for (const Case& c : cases) {
        const HookJudgement judged = judge_delivery(c.format, c.result);
        EXPECT_EQ(judged.verdict, c.verdict) << c.word;
        EXPECT_EQ(judged.word, c.word);
    }
}

TEST(WebhookRetry, TheSchedule) {
    const long planned[] = {5, 300, 1800, 7200, 18000, 36000, 50400, 72000, 86400};
    for (long attempts = 1; attempts <= 9; ++attempts) {
        EXPECT_EQ(retry_delay(attempts, -1, 0), planned[attempts - 1]);
        const long jittered = retry_delay(attempts, -1, 0xFFFFFFFFu);
        EXPECT_GE(jittered, planned[attempts - 1]);
        EXPECT_LE(jittered, planned[attempts - 1] * 11 / 10 + 1);
    }
    EXPECT_EQ(retry_delay(10, -1, 0), -1);   // then failed/
    EXPECT_EQ(retry_delay(1, 120, 0), 120);  // Retry-After
    EXPECT_EQ(retry_delay(1, 10000000, 0), 86400);
}

}  // namespace
