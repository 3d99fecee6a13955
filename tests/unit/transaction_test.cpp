#include "smtp/transaction.h"

#include <gtest/gtest.h>

#include <string>

TEST(HeloLine, OneLineOfAtMost77) {
    EXPECT_EQ(helo_line("no"), "HELO no\r\n");
    EXPECT_EQ(helo_line(""), "HELO \r\n");
    EXPECT_EQ(helo_line("a\r\nRSET\r\n"), "HELO aRSET\r\n");
    const std::string seventy(70, 'u');
    EXPECT_EQ(helo_line(seventy), "HELO " + seventy + "\r\n");
    EXPECT_EQ(helo_line(seventy + "overflow"), "HELO " + seventy + "\r\n");
    EXPECT_EQ(helo_line(std::string(200, '\n') + "x"), "HELO x\r\n");
}

TEST(ReplyCode, LeadingDecimalNumber) {
    EXPECT_EQ(reply_code("250 ok\r\n"), 250);
    EXPECT_EQ(reply_code("250-first\r\n250 last\r\n"), 250);
    EXPECT_EQ(reply_code("  354 go\r\n"), 354);
    EXPECT_EQ(reply_code("ERROR"), 0);
    EXPECT_EQ(reply_code("TIMEOUT"), 0);
    EXPECT_EQ(reply_code("+250"), 250);
    EXPECT_EQ(reply_code("2"), 2);
}
