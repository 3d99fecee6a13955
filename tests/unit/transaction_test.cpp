/*
 * Checks that a name cannot add lines to the HELO command or overrun it.
 */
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
    // Line breaks are dropped before the cut to 70, or x would be lost.
    EXPECT_EQ(helo_line(std::string(200, '\n') + "x"), "HELO x\r\n");
}
