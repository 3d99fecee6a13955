/*
 * Checks the text handling behind a submission: turning an EHLO reply into flags, encoding a
 * login, splitting a relay address and reading the TLS word. The tables feed each row to one
 * function and stream the input into a failure, so a broken row names itself. The tests share no
 * state and can run in any order. A TLS mode matters beyond its own test, since it picks the port
 * for an address that gives none.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/extensions.h"
#include "smtp/relay.h"

// Keywords match whole and in either case: 250-starttls counts, 250-X-STARTTLS does not. PLAIN and
// LOGIN are found anywhere in the AUTH list, and the AUTH=LOGIN spelling counts as well.
TEST(EhloReply, ExtensionsTable) {
    const struct {
        std::string_view reply;
        bool starttls, eight_bit, plain, login;
    } cases[] = {
        {"250 mx.test\r\n", false, false, false, false},
        {"250-mx.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n", true, true, false, false},
        {"250-mx.test\r\n250-starttls\r\n250-8bitmime\r\n250 auth plain Login\r\n", true, true,
         true, true},
        {"250-mx.test\r\n250-AUTH LOGIN CRAM-MD5 PLAIN\r\n250 SIZE 10240000\r\n", false, false,
         true, true},
        {"250-mx.test\r\n250-AUTH CRAM-MD5\r\n250 AUTH=LOGIN\r\n", false, false, false, true},
        // The greeting line is no keyword, nor is a parameter.
        {"250-STARTTLS mx.test\r\n250 SIZE 8BITMIME\r\n", false, false, false, false},
        {"250-mx.test\r\n250-X-STARTTLS\r\n250 AUTH XPLAIN\r\n", false, false, false, false},
        {"250-mx.test\r\n250 AUTH\r\n", false, false, false, false},
    };
    for (const auto& c : cases) {
        const Extensions e = ehlo_extensions(c.reply);
        EXPECT_EQ(e.starttls, c.starttls) << c.reply;
        EXPECT_EQ(e.eight_bit_mime, c.eight_bit) << c.reply;
        EXPECT_EQ(e.auth_plain, c.plain) << c.reply;
        EXPECT_EQ(e.auth_login, c.login) << c.reply;
    }
    // What lets the relay's transaction go as one group, and as BDAT.
    const Extensions postfix = ehlo_extensions(
        "250-mx.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-8BITMIME\r\n"
        "250-chunking\r\n250 SMTPUTF8\r\n");
    EXPECT_TRUE(postfix.pipelining && postfix.chunking && postfix.eight_bit_mime);
    // BDAT is the command that CHUNKING announces, not a keyword, so seeing it in the reply must
    // not set chunking.
    const Extensions old = ehlo_extensions("250-mx.test\r\n250-X-PIPELINING\r\n250 BDAT\r\n");
    EXPECT_FALSE(old.pipelining || old.chunking);
}

// PLAIN encodes NUL, user, NUL, password as one string: the leading AHRpbQB0 decodes to NUL,
// "tim", NUL, "t".
TEST(Login, PlainAndLoginEncodings) {
    // RFC 4616's example, and each AUTH LOGIN line.
    EXPECT_EQ(auth_plain("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
    EXPECT_EQ(base64_line("tim"), "dGlt");
    EXPECT_EQ(base64_line(""), "");
    // A long password stays one line.
    EXPECT_EQ(base64_line(std::string(100, 'p')).find('\n'), std::string::npos);
}

TEST(RelayAddress, HostAndPortTable) {
    const struct {
        std::string_view relay;
        // Decides the port only when the address has none: 587, 465 or 25. With :2525 the mode
        // changes nothing.
        TlsMode mode;
        bool ok;
        // An IPv6 host loses its brackets, which are required because the colons of a bare ::1
        // could be taken for a port separator. Ports 0 and 65536 fall just outside the accepted
        // range.
        std::string_view host, port;
        bool numeric;
    } cases[] = {
        {"smtp.example.com", TlsMode::starttls, true, "smtp.example.com", "587", false},
        {"smtp.example.com", TlsMode::implicit, true, "smtp.example.com", "465", false},
        {"smtp.example.com", TlsMode::off, true, "smtp.example.com", "25", false},
        {"smtp.example.com:2525", TlsMode::starttls, true, "smtp.example.com", "2525", false},
        {"192.0.2.7:465", TlsMode::implicit, true, "192.0.2.7", "465", true},
        {"[::1]", TlsMode::starttls, true, "::1", "587", true},
        {"[2001:db8::25]:2525", TlsMode::off, true, "2001:db8::25", "2525", true},
        {"::1", TlsMode::starttls, false, "", "", false},
        {"[::1", TlsMode::starttls, false, "", "", false},
        {"[mx.test]", TlsMode::starttls, false, "", "", false},
        {"mx.test:", TlsMode::starttls, false, "", "", false},
        {"mx.test:0", TlsMode::starttls, false, "", "", false},
        {"mx.test:65536", TlsMode::starttls, false, "", "", false},
        {"mx.test:25x", TlsMode::starttls, false, "", "", false},
        {"mx test", TlsMode::starttls, false, "", "", false},
        {"mx..test", TlsMode::starttls, false, "", "", false},
        {"", TlsMode::starttls, false, "", "", false},
        {std::string_view("192.0.2.7\0[", 11), TlsMode::starttls, false, "", "", false},
    };
    for (const auto& c : cases) {
        const std::optional<RelayAddress> r = relay_address(c.relay, c.mode);
        // ASSERT, not EXPECT, because a row wrongly refused would leave r empty for the reads
        // below.
        ASSERT_EQ(r.has_value(), c.ok) << c.relay;
        if (!r) continue;
        EXPECT_EQ(r->host, c.host) << c.relay;
        EXPECT_EQ(r->port, c.port) << c.relay;
        EXPECT_EQ(r->numeric, c.numeric) << c.relay;
    }
}

TEST(TlsMode, ThreeWords) {
    EXPECT_EQ(tls_mode("starttls"), TlsMode::starttls);
    EXPECT_EQ(tls_mode("implicit"), TlsMode::implicit);
    EXPECT_EQ(tls_mode("off"), TlsMode::off);
    // Unlike EHLO keywords, the setting's word must be in lower case.
    EXPECT_FALSE(tls_mode("STARTTLS"));
    EXPECT_FALSE(tls_mode("on"));
}
