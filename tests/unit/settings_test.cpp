#include <gtest/gtest.h>

#include <string>

#include "form/text.h"
#include "settings/check.h"
#include "settings/file.h"

namespace {

// The name site.conf serves as the prefix of error messages; the text is passed in, so no such
// file is needed.
std::string parse(std::string_view text, Settings& settings, SettingLines& lines) {
    return parse_settings(text, "site.conf", settings, lines);
}

}  // namespace

TEST(SettingsFile, LinesCommentsBlanksAndValues) {
    Settings s = settings::built_in;
    // Zeroed, because 0 means that the file did not set the value; real lines count from 1.
    SettingLines lines{};
    const std::string text =
        "# the site's settings\n"
        "\n"
        "   # an indented comment\n"
        "recipients = sales@example.com; @example.org  \r\n"
        "\tservers=localhost\n"
        "honeypot =  website # not a comment: the value runs to the line's end\n"
        "referers = a=b;c\n"
        "timeout = 3600\n"
        "max_form = 1\n"
        "debug = YES\n"
        "sender =\n"
        "templates = /tmp";
    EXPECT_EQ(parse(text, s, lines), "");
    // White space and the carriage return are trimmed at the ends, while the blank inside the list
    // stays.
    EXPECT_EQ(s.recipients, "sales@example.com; @example.org");
    EXPECT_EQ(s.servers, "localhost");
    EXPECT_EQ(s.honeypot, "website # not a comment: the value runs to the line's end");
    // Only the first '=' on a line separates name from value.
    EXPECT_EQ(s.referers, "a=b;c");
    EXPECT_EQ(s.timeout, 3600);
    EXPECT_EQ(s.max_form, 1u);
    EXPECT_TRUE(s.debug_on);
    EXPECT_EQ(s.sender, "");
    EXPECT_EQ(s.templates, "/tmp");
    EXPECT_EQ(lines[setting_index("recipients")], 4);
    EXPECT_EQ(lines[setting_index("templates")], 12);
}

TEST(SettingsFile, WhatTheFileLeavesOutKeepsTheBuildsValue) {
    Settings built = settings::built_in;
    // These differ from the value in the text, so a kept value can be told from an overwritten
    // one.
    built.servers = "mail.example.com";
    built.sender = "forms@example.com";
    built.timeout = 30;
    Settings s = built;
    SettingLines lines{};
    EXPECT_EQ(parse("servers = localhost\n", s, lines), "");
    EXPECT_EQ(s.servers, "localhost");
    EXPECT_EQ(s.sender, "forms@example.com");
    EXPECT_EQ(s.timeout, 30);
    EXPECT_EQ(lines[setting_index("servers")], 1);
    EXPECT_EQ(lines[setting_index("sender")], 0);  // the build's
}

TEST(SettingsFile, EachErrorWithItsLine) {
    // The texts are views so that one can carry a NUL byte: its length, 24, is given explicitly
    // because a plain literal would end at the NUL. The numbers 3601 and 1073741825 lie one past
    // their limits. Names are matched with letter case, so Servers is unknown.
    const struct {
        std::string_view text, error;
    } cases[] = {
        {"servers localhost", "site.conf:1: no '=' in \"servers localhost\""},
        {"\n# c\nrecipient = a@b", "site.conf:3: unknown name \"recipient\""},
        {"Servers = x", "site.conf:1: unknown name \"Servers\""},
        {"= x", "site.conf:1: unknown name \"\""},
        {"servers = a\nservers = b", "site.conf:2: \"servers\" is given twice, first on line 1"},
        {"timeout = 0", "site.conf:1: timeout \"0\": a whole number of seconds from 1 to 3600"},
        {"timeout = 3601",
         "site.conf:1: timeout \"3601\": a whole number of seconds from 1 to 3600"},
        {"timeout = 60s", "site.conf:1: timeout \"60s\": a whole number of seconds from 1 to 3600"},
        {"timeout = -5", "site.conf:1: timeout \"-5\": a whole number of seconds from 1 to 3600"},
        {"timeout =", "site.conf:1: timeout \"\": a whole number of seconds from 1 to 3600"},
        {"max_form = 1073741825",
         "site.conf:1: max_form \"1073741825\": a whole number of bytes from 1 to 1073741824"},
        {"sender = forms @example.com",
         "site.conf:1: sender \"forms @example.com\": an address has no white space, '<', '>', "
         "quotes or backslashes"},
        {"sender = <forms@example.com>",
         "site.conf:1: sender \"<forms@example.com>\": an address has no white space, '<', '>', "
         "quotes or backslashes"},
        {"honeypot = To",
         "site.conf:1: honeypot \"To\" is a control field; name a field of its own"},
        {"templates = /no/such/directory",
         "site.conf:1: templates \"/no/such/directory\": no such directory"},
        {"relay = smtp.example.com:smtp",
         "site.conf:1: relay \"smtp.example.com:smtp\": a host name, an IPv4 address or [IPv6], "
         "then perhaps :port"},
        {"tls = on", "site.conf:1: tls \"on\": starttls, implicit or off"},
        {std::string_view("# ok\nrelay = 192.0.2.7\0x", 24), "site.conf:2: a NUL byte in the line"},
        {"ca = /no/such/file.pem", "site.conf:1: ca \"/no/such/file.pem\": no such file"},
        {"required = name;;message",
         "site.conf:1: required \"name;;message\": ';'-separated field names, none empty"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that no value or line number left by one case affects the next.
        Settings s = settings::built_in;
        SettingLines lines{};
        EXPECT_EQ(parse(c.text, s, lines), c.error) << c.text;
    }
}

// The second argument is the largest value accepted. Anything else gives 0, just as "0" itself
// does, so 0 can signal an error only where the smallest valid value is 1, as with timeout and
// max_form.
TEST(SettingsFile, WholeNumbers) {
    EXPECT_EQ(text::whole_number("60", 3600), 60u);
    EXPECT_EQ(text::whole_number("0060", 3600), 60u);
    EXPECT_EQ(text::whole_number("0", 3600), 0u);
    EXPECT_EQ(text::whole_number("+60", 3600), 0u);
    EXPECT_EQ(text::whole_number("99999999999", 1u << 30), 0u);
}

// A redirect goes into a Location line and a link: only a URL of its own
// site or an http(s) one, nothing that could break either.
TEST(SettingsFile, RedirectTargets) {
    // Accepted are a path from the root of the site, or an http(s) URL with a host, its scheme in
    // either letter case.
    for (const char* good :
         {"/thanks.html", "/", "/thanks?from=form&x=1", "https://www.example.com/thanks.html",
          "HTTP://example.com", "https://[::1]:8443/t"})
        EXPECT_EQ(setting_problem("redirect", good), "") << good;
    // Browsers take "//" and "/\" at the start as leading to another host, so a first slash alone
    // does not make a path local. A line break would begin a header of its own.
    for (const char* bad : {"thanks.html", "//evil.example/", "/\\evil.example", "https://",
                            "https:///path", "javascript:alert(1)", "ftp://example.com/", "/a b",
                            "/a\"b", "/<x>", "/caf\xc3\xa9", "/a\r\nSet-Cookie: x"})
        EXPECT_NE(setting_problem("redirect", bad), "") << bad;
    // Blanks around the names are accepted, and a control field such as FROM may be required,
    // though a honeypot may not be named after one.
    EXPECT_EQ(setting_problem("required", "name; FROM ;message"), "");
}

// Who may read /metrics: addresses and CIDR networks, IPv4 and IPv6, and
// an IPv4 client as a dual-stack server writes it.
TEST(SettingsFile, MetricsNetworks) {
    const struct {
        const char* networks;
        const char* client;
        bool in;
    } cases[] = {
        {"127.0.0.1 ::1", "127.0.0.1", true},
        {"127.0.0.1 ::1", "::1", true},
        {"127.0.0.1 ::1", "::ffff:127.0.0.1", true},
        {"127.0.0.1 ::1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.0.2.128/25", "192.0.2.200", true},
        {"192.0.2.128/25", "192.0.2.100", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"", "127.0.0.1", false},
        {"127.0.0.1", "", false},
        {"127.0.0.1", "127.0.0.1/32", false},
        {"127.0.0.1", "not an address", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_in_networks(c.networks, c.client), c.in)
            << c.networks << " / " << c.client;
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "localhost",
                            "10.0.0.0/8x", "127.0.0.1 nonsense"})
        EXPECT_FALSE(setting_problem("metrics_from", bad).empty()) << bad;
    for (const char* good : {"", "127.0.0.1 ::1", "10.0.0.0/8\t2001:db8::/32", "0.0.0.0/0"})
        EXPECT_EQ(setting_problem("metrics_from", good), "") << good;
}
