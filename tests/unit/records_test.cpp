/*
 * Checks FastCGI framing in both directions: append_record's output is read back by first_record,
 * and name-value pairs are decoded from hand-built bytes. The last test takes the answer to a
 * values query apart with the same two readers.
 */
#include "fastcgi/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes ints so that zero bytes and bytes above 127 can be listed directly.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(Records, WholeRecordsOnlyWithTheirPadding) {
    std::string one;
    append_record(one, record::STDIN, 258, "hello");
    // The id 258 is 1 * 256 + 2, hence the bytes 1, 2; three bytes of padding bring the content
    // from 5 to 8.
    EXPECT_EQ(one, bytes({1, 5, 1, 2, 0, 5, 3, 0}) + "hello" + std::string(3, '\0'));
    std::size_t size = 0;
    // The record has 16 bytes, so cuts 13 to 15 hold all the content and lack only padding; they
    // still give no record.
    for (std::size_t cut = 0; cut < one.size(); ++cut)
        EXPECT_FALSE(first_record(std::string_view(one).substr(0, cut), size)) << cut;
    const std::string two = one + "next";
    const std::optional<Record> found = first_record(two, size);
    ASSERT_TRUE(found);
    EXPECT_EQ(size, one.size());
    EXPECT_EQ(found->type, record::STDIN);
    EXPECT_EQ(found->id, 258u);
    EXPECT_EQ(found->content, "hello");
}

TEST(Records, NameValuePairsWithinTheirBytes) {
    // A length below 128 takes one byte; a set high bit announces four, with that bit left out of
    // the value, so 0x80, 0, 0, 1 means 1.
    struct Case {
        std::string bytes;
        bool good;
        NameValues pairs;
    } const cases[] = {
        {bytes({1, 2}) + "Abc", true, {{"A", "bc"}}},
        {bytes({0x80, 0, 0, 1, 0}) + "N", true, {{"N", ""}}},
        {bytes({1, 0x80, 0, 0, 2}) + "Nvv" + bytes({0, 0}), true, {{"N", "vv"}, {"", ""}}},
        {bytes({2, 2}) + "Abc", false, {}},            // the value runs past the bytes
        {bytes({1, 0x80, 0, 0}), false, {}},           // a four-byte length cut short
        {bytes({0x7f, 0xff, 0xff, 0xff}), false, {}},  // lengths that overflow an int
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) + "x", false, {}},
    };
    for (const Case& c : cases) {
        NameValues pairs;
        EXPECT_EQ(read_name_values(c.bytes, pairs), c.good);
        if (c.good) {
            EXPECT_EQ(pairs, c.pairs);
        }
    }
}

TEST(Records, GetValuesAnswersWhatItKnows) {
    // Each name is asked with an empty value; OTHER is unknown and is left out of the answer.
    std::string asked = bytes({14, 0}) + "FCGI_MAX_CONNS" + bytes({15, 0}) + "FCGI_MPXS_CONNS" +
                        bytes({5, 0}) + "OTHER";
    std::size_t size = 0;
    const std::string answer = get_values_result(asked, 4);
    const std::optional<Record> found = first_record(answer, size);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, record::GET_VALUES_RESULT);
    EXPECT_EQ(found->id, 0u);
    NameValues pairs;
    ASSERT_TRUE(read_name_values(found->content, pairs));
    EXPECT_EQ(pairs, (NameValues{{"FCGI_MAX_CONNS", "4"}, {"FCGI_MPXS_CONNS", "0"}}));
}
