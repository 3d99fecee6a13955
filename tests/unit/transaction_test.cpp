#include "smtp/transaction.h"

#include <gtest/gtest.h>

#include <string>

TEST(MessageText, HeaderBodyAndEndMarkAsSent) {
    struct Case {
        std::string asunto, paraquien, dequien, texto, expected;
    } const cases[] = {
        {"Hi", "to@x", "me@y", "a: 1\nb: 2\n",
         "Subject: Hi\r\nTo: to@x\r\nFrom: me@y\r\n\r\na: 1\r\nb: 2\r\n\r\n\r\n.\r\n"},
        {"", "t", "----", "", "Subject: \r\nTo: t\r\nFrom: ----\r\n\r\n\r\n\r\n.\r\n"},
        {"S\r\nBcc: x", "t\n", "f\rf", "",
         "Subject: SBcc: x\r\nTo: t\r\nFrom: ff\r\n\r\n\r\n\r\n.\r\n"},
        // The dot rule applies to every line as sent.
        {"s", "t", "f", ".hidden: 1\nm: a\n.\nb\n",
         "Subject: s\r\nTo: t\r\nFrom: f\r\n\r\n..hidden: 1\r\nm: a\r\n..\r\nb\r\n\r\n\r\n.\r\n"},
        // Bare CR, bare LF and CR LF in values each become one CR LF.
        {"s", "t", "f", "m: a\rb\r\nc\n.d\r.e\n",
         "Subject: s\r\nTo: t\r\nFrom: f\r\n\r\nm: a\r\nb\r\nc\r\n..d\r\n..e\r\n\r\n\r\n.\r\n"},
        // No second message can be smuggled in with a crafted value.
        {"s", "t", "f", "x: \n.\r\nMAIL FROM:<e@vil>\n",
         "Subject: s\r\nTo: t\r\nFrom: f\r\n\r\nx: \r\n..\r\nMAIL FROM:<e@vil>\r\n\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_text(c.asunto, c.paraquien, c.dequien, c.texto), c.expected);
}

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
