/*
 * Checks the semicolon lists of allowed servers and recipients through two predicates: one matches
 * a whole server name, the other an address or an entry that begins with @ and stands for a
 * domain. Both take an empty list as no restriction.
 */
#include "checks/allow.h"

#include <gtest/gtest.h>

TEST(AllowList, EmptyListAllowsAny) {
    EXPECT_TRUE(name_listed("", "anything"));
    EXPECT_TRUE(recipient_allowed_by("", "x@y"));
}

TEST(AllowList, Servers) {
    // Blanks and tabs around an entry are dropped and a blank entry matches nothing, so the empty
    // name below is refused.
    const char* list = "mail.example.org; 127.0.0.1 ;\t;";
    EXPECT_TRUE(name_listed(list, "MAIL.Example.ORG"));
    EXPECT_TRUE(name_listed(list, "127.0.0.1"));
    EXPECT_FALSE(name_listed(list, "127.0.0.2"));
    EXPECT_FALSE(name_listed(list, ""));
    EXPECT_FALSE(name_listed(list, "mail.example.org.evil"));
}

TEST(AllowList, Recipients) {
    const char* list = "ann@example.com; @Example.org ";
    struct Case {
        const char* to;
        bool allowed;
    } const cases[] = {
        {"ann@example.com", true},         {"ANN@EXAMPLE.COM", true},
        {"bob@example.com", false},        {"bob@example.org", true},
        {"bob@sub.example.org", false},    {"@example.org", false},
        {"bob@example.org\r\n", true},     {"a@evil.com>, <b@example.org", false},
        {"a@evil.com@example.org", false}, {"xann@example.com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(recipient_allowed_by(list, c.to), c.allowed) << c.to;
}
