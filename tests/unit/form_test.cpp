/*
 * Checks the functions that turn a raw form query into text: percent decoding, the lookup of
 * control fields, the two listings and the honeypot, then HTML escaping, number reading and JSON
 * depth. Nearly all of it is tables, one row per rule or edge case, and a failing row prints its
 * input. The field tests build on the decoding rules of the first table, above all that a decoded
 * NUL ends the text, so a failure there is the one to look at first.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "form/decode.h"
#include "form/fields.h"
#include "form/listing.h"
#include "form/text.h"

using namespace std::string_literals;

// One text in and one text out, shared by the tables that need no more.
struct Case {
    std::string input;
    std::string expected;
};

TEST(Quitar, DecodingTable) {
    // The two characters after '%' are read as strtol reads base 16, so a sign or a blank is
    // allowed and reading stops at the first non-digit. "%-F" is -15, the byte F1; "%1G" is 1.
    // Where no digit is found the result is 0, a NUL, and the text ends there: "x%zzy" gives "x".
    const Case cases[] = {
        {"a+b%41%62", "a bAb"},
        {"50%25+off", "50% off"},
        {"%2B", "+"},
        {"%25", "%"},
        {"%4a%4A", "JJ"},
        {"x%00y", "x"},
        {"x%G1y", "x"},
        {"x%zzy", "x"},
        {"x%1Gy", "x\x01y"},
        {"ab%", "ab"},
        {"ab%4", "ab\x04"},
        {"ab%z", "ab"},
        {"%-1", "\xff"},
        {"%-F", "\xf1"},
        {"%-0z", ""},
        {"%+9", "\t"},
        {"% 9", "\t"},
        {"%4%", "\x04"},
        {"%0x", ""},
        {"%+x", ""},
        {"%- ", ""},
        {"%%41", ""},  // '%4' then '1': the characters after '%' are raw
        {"a%2", "a\x02"},
        {"%FF%80", "\xff\x80"},
        {"%41+%2b", "A +"},
        {"", ""},
        {"\xe9t\xe9", "\xe9t\xe9"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_decode(c.input), c.expected) << "input: " << c.input;
}

// url_decode_to writes into room for the input's size: it must never need more.
TEST(Quitar, NeverLongerThanInput) {
    // The byte stands both after the '%' and as the last character: '4' makes "%4A4", which
    // decodes to "J4", and 0 puts raw NULs in the input.
    for (int b = 0; b < 256; ++b) {
        const std::string input = "%"s + static_cast<char>(b) + "A" + static_cast<char>(b);
        // Eight marks past the input's size show any write beyond it, even one that the returned
        // end does not admit to.
        std::string room(input.size() + 8, '#');
        const char* const end = url_decode_to(room.data(), input);
        EXPECT_LE(end - room.data(), static_cast<std::ptrdiff_t>(input.size())) << b;
        EXPECT_EQ(room.substr(input.size()), "########") << b;
        EXPECT_EQ(room.substr(0, static_cast<std::size_t>(end - room.data())), url_decode(input))
            << b;
    }
}

TEST(ControlFields, FoundByTheirWholeNames) {
    struct Lookup {
        std::string query, server, from, to, subject;
    };
    // Names match whole and in any letter case, after decoding, so T%4F is TO but konto and
    // reply_to are not. The first match wins even when it is empty: "TO=&x=1&to=late" has no
    // recipient. A value runs to the next '&', so a further '=' belongs to it.
    const Lookup cases[] = {
        {"PHOTO=x&TO=y", "", "", "y", ""},
        {"foto=a&konto=b&auto=c&reply_to=d&to=e", "", "", "e", ""},
        {"note=go+to=town&to=y", "", "", "y", ""},
        {"to=a&TO=b", "", "", "a", ""},
        {"x=1&subject=Hello+World%21", "", "", "", "Hello World!"},
        {"SUBJECT=a=b&x=1", "", "", "", "a=b"},
        {"TO=&x=1&to=late", "", "", "", ""},
        {"x=1", "", "", "", ""},
        {"T%4F=x", "", "", "x", ""},
        {"mailserver=m&server=s", "s", "", "", ""},
        {"MAILSERVER=m", "", "", "", ""},
        {"To=Ann%40Example.com&From=a%0D%0Ab&Server=mx", "mx", "a\r\nb", "Ann@Example.com", ""},
        {"TO=x%00y&a=1", "", "", "x", ""},
        {"TO", "", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const Lookup& c : cases) {
        const ControlFields f = control_fields(c.query);
        EXPECT_EQ(f.server, c.server) << c.query;
        EXPECT_EQ(f.from, c.from) << c.query;
        EXPECT_EQ(f.to, c.to) << c.query;
        EXPECT_EQ(f.subject, c.subject) << c.query;
    }
}

TEST(FieldWalk, BodyTextTable) {
    // Control fields are left out in any spelling, and empty pieces between '&' signs give no
    // line. A piece is split at its first raw '=' before decoding, so x%3Dy=1 has the name "x=y".
    // Line ends inside a value are kept, and the field's own line feed comes after them.
    const Case cases[] = {
        {"a=1&&b=2&", "a: 1\nb: 2\n"},
        {"name=Ann&TO=x&Subject=Hi&server=s&FROM=f", "name: Ann\n"},
        {"PHOTO=p&TO=t", "PHOTO: p\n"},
        {"SER%56ER=s", ""},
        {"=v", ": v\n"},
        {"a=", "a: \n"},
        {"a=b=c", "a: b=c\n"},
        {"x%3Dy=1", "x=y: 1\n"},
        {"first+name=J%F6rg", "first name: J\xf6rg\n"},
        {"a%00b=1", "a: 1\n"},
        {"c=x%00y", "c: x\n"},
        {"c=%3Cb%3E", "c: <b>\n"},
        {"a=1&flag&b=2", "a: 1\nflag: \nb: 2\n"},
        {"m=line1%0Aline2%0D%0A", "m: line1\nline2\r\n\n"},
        {"&&&", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(body_lines(c.input, {}), c.expected) << c.input;
}

TEST(FieldWalk, ListingTable) {
    // Brackets are escaped in names and values, whether they came encoded or raw. The "%s" must
    // come out as typed, never taken for a format.
    const Case cases[] = {
        {"=v", "<b>:</b> v<br>\n"},
        {"c=%3Cb%3E", "<b>c:</b> &lt;b&gt;<br>\n"},
        {"p=100%25+%25s+%26+more", "<b>p:</b> 100% %s & more<br>\n"},
        {"%3Cn%3E=<v>&TO=x&b=2", "<b>&lt;n&gt;:</b> &lt;v&gt;<br>\n<b>b:</b> 2<br>\n"},
        {"a=1&flag", "<b>a:</b> 1<br>\n<b>flag:</b> <br>\n"},
        {"TO=x&FROM=y&SUBJECT=z&SERVER=w", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(field_listing(c.input, {}), c.expected) << c.input;
}

TEST(FieldWalk, HoneypotIsNeverListedAndOnlyItsOwnValueCounts) {
    struct HoneypotCase {
        std::string query, body;
        bool filled;
    } const cases[] = {
        {"name=Ann&website=", "name: Ann\n", false},
        {"name=Ann&website", "name: Ann\n", false},
        {"name=Ann", "name: Ann\n", false},
        {"name=Ann&WebSite=http%3A%2F%2Fspam", "name: Ann\n", true},
        {"web%73ite=x&name=Ann", "name: Ann\n", true},  // the decoded name counts
        {"website=%00x", "", false},                    // a value that decodes to nothing
        {"website=+", "", true},                        // a blank is something
        {"xwebsite=spam&websites=spam", "xwebsite: spam\nwebsites: spam\n", false},
        {"website=&website=spam", "", true},  // any of them filled
    };
    for (const HoneypotCase& c : cases) {
        EXPECT_EQ(body_lines(c.query, {"website"}), c.body) << c.query;
        // The opening tag and the colon are part of the search, so the neighbours xwebsite and
        // websites, which must be listed, do not match it.
        EXPECT_EQ(field_listing(c.query, {"website"}).find("<b>website:"), std::string::npos)
            << c.query;
        EXPECT_EQ(honeypot_filled(c.query, "website"), c.filled) << c.query;
        // An empty name means that no honeypot is set, so nothing counts as filled, whatever the
        // query holds.
        EXPECT_FALSE(honeypot_filled(c.query, "")) << c.query;
    }
    EXPECT_EQ(body_lines("website=x", {}), "website: x\n");  // no honeypot, a free field
}

TEST(Corchete, EscapesOnlyAngleBrackets) {
    EXPECT_EQ(escape_html("<a href=\"x\">&'</a>"), "&lt;a href=\"x\"&gt;&'&lt;/a&gt;");
    EXPECT_EQ(escape_html("\r\n\x80"), "\r\n\x80");
    // A bracket becomes four characters, the largest growth there is.
    EXPECT_EQ(escape_html(std::string(100, '<')).size(), 400u);
}

TEST(LeadingNumber, ReadsLikeStrtol) {
    struct Number {
        std::string text;
        int base;
        long expected;
    };
    // Leading white space and one sign are skipped, text without digits gives 0, and a number too
    // large stops at the limit of long. The last row's literal is in two pieces because "\xa01"
    // would be read as a single escape; its byte A0 is not white space here, so the 1 is never
    // reached.
    const Number cases[] = {
        {"250 ok", 10, 250},
        {"250-ok", 10, 250},
        {" \t\n\v\f\r354", 10, 354},
        {"+12", 10, 12},
        {"-12", 10, -12},
        {"abc", 10, 0},
        {"", 10, 0},
        {"- 1", 10, 0},
        {"99999999999999999999", 10, LONG_MAX},
        {"-99999999999999999999", 10, LONG_MIN},
        {"0x1f", 16, 31},
        {"0x", 16, 0},
        {"fF", 16, 255},
        {"\xa0"
         "1",
         10, 0},
    };
    for (const Number& c : cases)
        EXPECT_EQ(text::leading_number(c.text, c.base), c.expected) << c.text;
}

TEST(JsonNesting, CountsBracketsOutsideStrings) {
    struct Nesting {
        std::string json;
        std::size_t most;
        bool within;
    };
    // Only depth is judged, not whether the text is valid JSON. In {"a":[1,{"b":2}]} the object,
    // the array and the inner object make 3, which passes a limit of 3 and fails one of 2.
    const Nesting cases[] = {
        {"{}", 1, true},
        {"{\"a\":[1,{\"b\":2}]}", 3, true},
        {"{\"a\":[1,{\"b\":2}]}", 2, false},
        {"[[]][[]]", 2, true},  // side by side, not nested
        {"{\"a\":\"[[[[\"}", 1, true},
        {"{\"a\":\"\\\"[[[[\"}", 1, true},          // an escaped quote keeps the string open
        {"{\"a\":\"\\\\\",\"b\":[[]]}", 2, false},  // an escaped backslash ends it
        {"]]]][[", 2, true},                        // closers before openers never count below zero
        {"]]]][[[", 2, false},
        {std::string(100000, '['), 16, false},
    };
    // The message shows 40 characters at most, since one row is 100,000 brackets long.
    for (const Nesting& c : cases)
        EXPECT_EQ(text::json_nesting_within(c.json, c.most), c.within) << c.json.substr(0, 40);
}
