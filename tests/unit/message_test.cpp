/*
 * Checks how a mail becomes the exact bytes sent: headers, date and message id, then the body with
 * CR LF line ends, doubled leading dots and the closing dot line. A fixed Stamp goes into
 * message_text, so whole messages can be compared byte for byte, with block building the headers
 * that follow the sender. Stamps taken from the real clock can't be compared that way and are held
 * against a pattern by shaped. One test changes the TZ variable of the whole process and puts it
 * back afterwards.
 */
#include "mail/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// message_text is given this stamp and block reads the same one, so both sides of a comparison
// carry the same Date and Message-ID.
const Stamp STAMP{"Thu, 24 Dec 2026 10:42:36 +0100", "<1.2.0000000000000003@h>"};

// Whether the text has the shape of the pattern: '9' a digit, 'A' a capital,
// 'a' a small letter, 'x' a small hex digit, '*' one or more digits or
// letters, anything else itself.
bool shaped(std::string_view text, std::string_view pattern) {
    const auto fits = [](char p, char c) {
        switch (p) {
            case '9':
                return c >= '0' && c <= '9';
            case 'A':
                return c >= 'A' && c <= 'Z';
            case 'a':
                return c >= 'a' && c <= 'z';
            case 'x':
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            default:
                return p == c;
        }
    };
    const auto word = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::size_t t = 0;
    for (const char p : pattern) {
        // A '*' takes as many letters and digits as it can and gives none back, so the sign after
        // it must be neither: in "<*.*." each '*' stops at the dot.
        if (p == '*') {
            const std::size_t start = t;
            while (t < text.size() && word(text[t])) ++t;
            if (t == start) return false;
        } else if (t < text.size() && fits(p, text[t])) {
            ++t;
        } else {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch, so a matching start is not enough.
    return t == text.size();
}

// The header lines our stamp and a body of these bytes add after From.
std::string block(const std::string& charset = "us-ascii", const std::string& encoding = "7bit") {
    // Starts with the CR LF that ends the sender's line and closes with the blank line after the
    // headers, so a case can put it straight between From or Reply-To and the body.
    return "\r\nDate: " + STAMP.date + "\r\nMessage-ID: " + STAMP.message_id +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
           "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n";
}

Mail mail_of(std::string subject, std::string to, std::string from, std::string body) {
    Mail mail;
    mail.subject = std::move(subject);
    mail.to = std::move(to);
    mail.from = std::move(from);
    mail.body = std::move(body);
    return mail;
}

}  // namespace

TEST(MessageText, HeaderBodyAndEndMarkAsSent) {
    // An empty sender means no fixed one, so From comes from the form. Header values lose their CR
    // and LF, which keeps "S\r\nBcc: x" one line. After the body come two CR LF and the dot line,
    // even when the body ends its own last line.
    struct Case {
        std::string subject, to, from, body, sender, expected;
    } const cases[] = {
        {"Hi", "to@x", "me@y", "a: 1\nb: 2\n", "",
         "Subject: Hi\r\nTo: to@x\r\nFrom: me@y" + block() + "a: 1\r\nb: 2\r\n\r\n\r\n.\r\n"},
        {"", "t", "----", "", "", "Subject: \r\nTo: t\r\nFrom: ----" + block() + "\r\n\r\n.\r\n"},
        {"S\r\nBcc: x", "t\n", "f\rf", "", "",
         "Subject: SBcc: x\r\nTo: t\r\nFrom: ff" + block() + "\r\n\r\n.\r\n"},
        // The dot rule applies to every line as sent.
        {"s", "t", "f", ".hidden: 1\nm: a\n.\nb\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block() +
             "..hidden: 1\r\nm: a\r\n..\r\nb\r\n\r\n\r\n.\r\n"},
        // Bare CR, bare LF and CR LF in values each become one CR LF.
        {"s", "t", "f", "m: a\rb\r\nc\n.d\r.e\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block() +
             "m: a\r\nb\r\nc\r\n..d\r\n..e\r\n\r\n\r\n.\r\n"},
        // No second message can be smuggled in with a crafted value.
        {"s", "t", "f", "x: \n.\r\nMAIL FROM:<e@vil>\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block() +
             "x: \r\n..\r\nMAIL FROM:<e@vil>\r\n\r\n\r\n.\r\n"},
        // 8-bit bodies say what they are.
        {"s", "t", "f", "n: J\xC3\xBCrgen\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block("UTF-8", "8bit") +
             "n: J\xC3\xBCrgen\r\n\r\n\r\n.\r\n"},
        {"s", "t", "f", "n: J\xFCrgen\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block("windows-1252", "8bit") +
             "n: J\xFCrgen\r\n\r\n\r\n.\r\n"},
        // A line too long for SMTP goes out as quoted-printable.
        {"s", "t", "f", "m: " + std::string(997, 'a') + "\n", "",
         "Subject: s\r\nTo: t\r\nFrom: f" + block("us-ascii", "quoted-printable") +
             "m: " + std::string(72, 'a') + "=\r\n" +
             [] {
                 // The body line is 3 + 997 = 1000 characters, over the limit of 998. Its first
                 // encoded line holds "m: ", 72 letters and "=", 76 in all; the other 925 letters
                 // make 12 lines of 75 and one of 25.
                 std::string rest;
                 for (int i = 0; i < 12; ++i) rest += std::string(75, 'a') + "=\r\n";
                 return rest + std::string(25, 'a') + "\r\n\r\n\r\n.\r\n";
             }()},
        // A fixed sender: the form's FROM, cleaned, moves to Reply-To.
        {"s", "t", "ann@x\r\n", "", "forms@site",
         "Subject: s\r\nTo: t\r\nFrom: forms@site\r\nReply-To: ann@x" + block() + "\r\n\r\n.\r\n"},
        {"s", "t", "", "", "forms@site",
         "Subject: s\r\nTo: t\r\nFrom: forms@site" + block() + "\r\n\r\n.\r\n"},
        {"s", "t", "\r\n", "", "forms@site",
         "Subject: s\r\nTo: t\r\nFrom: forms@site" + block() + "\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_text(mail_of(c.subject, c.to, c.from, c.body), c.sender, STAMP),
                  c.expected);
}

TEST(SenderAddress, FixedSenderWinsOverTheForm) {
    EXPECT_EQ(sender_address("", "ann@x\r\n"), "ann@x");
    EXPECT_EQ(sender_address("forms@site", "ann@x"), "forms@site");
}

TEST(Date, Rfc5322WithNumericZone) {
    // A tm counts years from 1900, months from 0 and weekdays from Sunday as 0, so 126, 11 and 4
    // give a Thursday in December 2026. The zone is passed apart, in seconds east of UTC.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 24;
    t.tm_wday = 4;
    t.tm_hour = 10;
    t.tm_min = 42;
    t.tm_sec = 36;
    EXPECT_EQ(rfc5322_date(t, 3600), "Thu, 24 Dec 2026 10:42:36 +0100");
    EXPECT_EQ(rfc5322_date(t, 0), "Thu, 24 Dec 2026 10:42:36 +0000");
    // The sign covers hours and minutes together: -34200 seconds are 9 hours 30 minutes west,
    // written -0930.
    EXPECT_EQ(rfc5322_date(t, -(9 * 3600 + 30 * 60)), "Thu, 24 Dec 2026 10:42:36 -0930");
    EXPECT_EQ(rfc5322_date(t, 5 * 3600 + 45 * 60), "Thu, 24 Dec 2026 10:42:36 +0545");
    t.tm_mday = 4;
    t.tm_mon = 0;
    t.tm_wday = 0;
    t.tm_hour = 0;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(rfc5322_date(t, 0), "Sun, 04 Jan 2026 00:05:09 +0000");
}

TEST(Date, StampFollowsTheTimeZone) {
    const char* saved = std::getenv("TZ");
    // A copy is needed because the setenv calls below may overwrite or free the text that getenv
    // points to.
    const std::string before = saved ? saved : "";
    // POSIX TZ strings count west of UTC as positive, so the sign turns round: XYZ-3 is +0300 and
    // ABC+4:30 is -0430. No summer time rule is given, so the result holds on any day.
    for (const auto& [tz, zone] : {std::pair{"UTC0", "+0000"}, std::pair{"XYZ-3", "+0300"},
                                   std::pair{"ABC+4:30", "-0430"}}) {
        ::setenv("TZ", tz, 1);
        const std::string stamped = stamp_now().date;
        EXPECT_TRUE(shaped(stamped, std::string("Aaa, 99 Aaa 9999 99:99:99 ") + zone)) << stamped;
    }
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
}

TEST(MessageId, DotAtomOnBothSides) {
    EXPECT_EQ(message_id(1798108956, 4242, 0x0123456789abcdefULL, "mx.example"),
              "<1798108956.4242.0123456789abcdef@mx.example>");
    // A host that is no dot-atom, or is empty, gives way to localhost, so the part after the @
    // stays valid. The third number is padded to 16 hex digits even when it is 0.
    EXPECT_EQ(message_id(0, 1, 0, "bad..host"), "<0.1.0000000000000000@localhost>");
    EXPECT_EQ(message_id(0, 1, 0, ""), "<0.1.0000000000000000@localhost>");
    const std::string a = stamp_now().message_id, b = stamp_now().message_id;
    EXPECT_TRUE(shaped(a.substr(0, a.find('@')), "<*.*.xxxxxxxxxxxxxxxx")) << a;
    // Taking off 2 leaves out the @ and the closing '>': for "<a@hh>" the length is 6 - 2 - 2 = 2.
    EXPECT_TRUE(is_dot_atom_text(a.substr(a.find('@') + 1, a.size() - a.find('@') - 2))) << a;
    EXPECT_EQ(a.back(), '>');
    EXPECT_NE(a, b);
}

TEST(DotAtomText, AtomsOfAtextJoinedByDots) {
    for (const char* good : {"host", "mx.example.org", "my_host-1", "a.b.c", "x!#$%&'*+/=?^`{|}~"})
        EXPECT_TRUE(is_dot_atom_text(good)) << good;
    for (const char* bad : {"", ".host", "host.", "a..b", "a b", "a@b", "a(b)", "h\xC3\xBC"})
        EXPECT_FALSE(is_dot_atom_text(bad)) << bad;
}
