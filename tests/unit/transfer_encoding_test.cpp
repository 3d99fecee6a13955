#include "form/transfer_encoding.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(PartEncoding, Names) {
    for (const char* identity : {"7bit", "8BIT", "Binary"})
        EXPECT_EQ(transfer_encoding_named(identity), TransferEncoding::identity) << identity;
    EXPECT_EQ(transfer_encoding_named("BASE64"), TransferEncoding::base64);
    EXPECT_EQ(transfer_encoding_named("Quoted-Printable"), TransferEncoding::quoted_printable);
    EXPECT_EQ(transfer_encoding_named("x-uuencode"), std::nullopt);
    EXPECT_EQ(transfer_encoding_named(""), std::nullopt);
}

// RFC 4648 10's vectors, in lines as MIME writes them, and what is no base64.
TEST(PartEncoding, Base64Table) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"VGVzdCAxMjM=", "Test 123"},
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {" Zm9v YmFy ", "foobar"},
        {"AP8A/w==", "\0\xff\0\xff"s},
        // Not base64.
        {"Zm9", std::nullopt},  // a group cut short
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},      // padding too early
        {"Zg==Zm8=", std::nullopt},  // more after the padding
        {"Zm9v!", std::nullopt},
        {"Zm-v", std::nullopt},  // base64url is another alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decoded(c.text), c.bytes) << c.text;
}

// RFC 2045 6.7's rules, each in a case.
TEST(PartEncoding, QuotedPrintableTable) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"caf=C3=A9", "caf\xC3\xA9"},
        {"caf=c3=a9", "caf\xC3\xA9"},  // lower-case hex is read too
        {"a=3Db", "a=b"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=  \r\nbreak", "softbreak"},  // blanks after a soft break's '='
        {"hard\r\nbreak\r\n", "hard\r\nbreak\r\n"},
        {"lf\nonly", "lf\nonly"},
        {"trailing   \r\nblanks\t", "trailing\r\nblanks"},
        {"kept=20\r\n", "kept \r\n"},
        {"ends in=", "ends in"},
        // Not quoted-printable.
        {"a=4", std::nullopt},
        {"a=ZZb", std::nullopt},
        {"a = b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_printable_decoded(c.text), c.bytes) << c.text;
}
