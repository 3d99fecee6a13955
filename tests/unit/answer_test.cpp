/*
 * Runs tables of inputs through the pieces behind an answer: the escaping of JSON strings, the
 * reading of the Accept header, and the checks for required fields and plausible sender addresses.
 * The cases are independent calls that share no state, and the table loops print the input of a
 * failing row.
 */
#include "answer/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "answer/json.h"
#include "checks/required.h"

using namespace std::string_literals;

// RFC 8259 strings, valid UTF-8 whatever the bytes.
TEST(JsonString, EscapesAndUtf8Table) {
    // Rejected bytes become U+FFFD (EF BF BD) one by one in these rows: the two bytes of the
    // overlong slash give two, the three of the surrogate give three. The s suffix keeps the
    // trailing NUL in the input, which a conversion from a plain literal would lose.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"No recipet!", "\"No recipet!\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\x01\x1f\0"s, "\"\\n\\r\\t\\u0001\\u001f\\u0000\""},
        {"\xCE\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xCE\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"caf\xE9", "\"caf\xEF\xBF\xBD\""},                            // Latin-1: not UTF-8
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short
        {"</script>\x7f", "\"</script>\x7f\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(AcceptHeader, JsonOnlyWhenNamedFirst) {
    const struct {
        std::string_view accept;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json, text/plain, */*", true},  // what axios sends
        {"text/plain,application/json", true},
        {"text/html,application/json;q=0.9", false},
        {"text/html, application/xhtml+xml, application/xml;q=0.9, */*;q=0.8", false},
        {"*/*", false},
        {"application/json;q=0", false},
        {"application/json; q=0.0, text/html", false},
        {"application/jsonx", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wants_json(c.accept), c.json) << c.accept;
}

TEST(RequiredFields, MissingBlankAndPresent) {
    using Names = std::vector<std::string_view>;
    // The value +%09 decodes to a blank and a tab, so name counts as missing. Names are compared
    // without regard to case and come back as the list spells them, hence NAME further down.
    const std::string_view query = "FROM=a%40b&name=+%09&message=hi&box=&box=on&FROM=x%40y";
    EXPECT_EQ(missing_fields("name; message", query), Names{"name"});
    EXPECT_EQ(missing_fields("Message;box", query), Names{});  // any box filled
    EXPECT_EQ(missing_fields("phone;NAME;from", query), (Names{"phone", "NAME"}));
    EXPECT_EQ(missing_fields("SUBJECT", "SUBJECT=&SUBJECT=late"), Names{"SUBJECT"});  // the first
    EXPECT_TRUE(requires_sender("name; from"));
    EXPECT_FALSE(requires_sender("name; fromage"));
    for (const char* good : {"ann@example.com", "a@b", "first.last+tag@sub.example.org"})
        EXPECT_TRUE(looks_like_address(good)) << good;
    for (const char* bad : {"", "ann", "@example.com", "ann@", "ann @example.com",
                            "<ann@example.com>", "a@b@c", "ann@example.com\n"})
        EXPECT_FALSE(looks_like_address(bad)) << bad;
}
