#include "form/parameters.h"

#include <gtest/gtest.h>

#include <string>

// Each header the clients send, and malformed quoting: the parameter's value,
// absent, or a header that cannot be read.
TEST(HeaderParameters, ValuesTable) {
    struct Case {
        std::string header, name;
        bool readable;
        std::optional<std::string> value;
    } const cases[] = {
        {"form-data; name=\"a\"; filename=\"b.pdf\"", "filename", true, "b.pdf"},
        {"form-data; NAME=\"a\"", "name", true, "a"},            // names, letter case aside
        {"form-data; name=plain ; x=1", "name", true, "plain"},  // a token
        {"form-data; name = \"a\"", "name", true, "a"},          // blanks around '='
        {"form-data; filename=\"say \\\"hi\\\".txt\"", "filename", true, "say \"hi\".txt"},
        {"form-data; filename=\"a\\\\b\"", "filename", true, "a\\b"},  // an escaped backslash
        {"form-data; filename=\"C:\\Users\\ann\\cv.pdf\"", "filename", true,
         "C:\\Users\\ann\\cv.pdf"},  // an old browser's path
        {"form-data; filename=\"a;b=c.txt\"", "filename", true, "a;b=c.txt"},
        {"form-data; xname=\"a\"; name=\"b\"", "name", true, "b"},  // whole names only
        {"form-data; name=\"first\"; name=\"second\"", "name", true, "first"},
        {"form-data; ; name=\"a\";", "name", true, "a"},
        {"form-data; filename=\"\"", "filename", true, ""},
        {"form-data; name=\"a\"", "filename", true, std::nullopt},
        {"form-data", "name", true, std::nullopt},
        {"form-data; name=\"a", "name", false, std::nullopt},  // no closing quote
        {"form-data; name=\"a\\\"", "name", false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::string> value = "stale";
        EXPECT_EQ(header_parameter(c.header, c.name, value), c.readable) << c.header;
        EXPECT_EQ(value, c.value) << c.header;
    }
    EXPECT_EQ(header_value(" multipart/mixed ; boundary=x"), "multipart/mixed");
}

// RFC 5987's extended values, as urllib3 and curl send filename*.
TEST(HeaderParameters, ExtendedValuesTable) {
    struct Case {
        std::string text;
        std::optional<std::string> charset, bytes, utf8;
    } const cases[] = {
        {"UTF-8''%E2%82%AC%20rates.txt", "UTF-8", "\xE2\x82\xAC rates.txt",
         "\xE2\x82\xAC rates.txt"},
        {"utf-8'en'a%2fb", "utf-8", "a/b", "a/b"},
        {"iso-8859-1'en'%A3%20rates", "iso-8859-1", "\xA3 rates", "\xC2\xA3 rates"},
        {"Shift_JIS''%82%A0.txt", "Shift_JIS", "\x82\xA0.txt", std::nullopt},
        {"UTF-8''plain.txt", "UTF-8", "plain.txt", "plain.txt"},
        // No extended values.
        {"plain.txt", std::nullopt, std::nullopt, std::nullopt},
        {"UTF-8'%E2", std::nullopt, std::nullopt, std::nullopt},     // one quote
        {"''a.txt", std::nullopt, std::nullopt, std::nullopt},       // no charset
        {"UTF-8''%E2%8", std::nullopt, std::nullopt, std::nullopt},  // a '%' cut short
        {"UTF-8''%G1", std::nullopt, std::nullopt, std::nullopt},    // no hex digits
        {"UT F-8''a", std::nullopt, std::nullopt, std::nullopt},     // no token
        {std::string(65, 'x') + "''a", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ExtendedValue> value = extended_value(c.text);
        ASSERT_EQ(value.has_value(), c.charset.has_value()) << c.text;
        if (!value) continue;
        EXPECT_EQ(value->charset, *c.charset) << c.text;
        EXPECT_EQ(value->bytes, *c.bytes) << c.text;
        EXPECT_EQ(as_utf8(*value), c.utf8) << c.text;
    }
}
