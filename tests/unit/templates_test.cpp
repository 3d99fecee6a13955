/*
 * Checks how a template becomes a page: a line that is exactly the marker gives way to the fields
 * of the query, and other text is copied. Each raw text passes through read_as_text and then
 * template_page.
 */
#include "answer/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "form/page.h"

namespace {

std::string crlf(std::string text) {
    std::string out;
    append_page_text(out, text);
    return out;
}

// Begins every expected page, even that of an empty template.
const std::string NINE = "         \n";
const std::string QUERY = "name=Ann&TO=x";
// TO is in QUERY but not here, as it is no free field.
const std::string LISTING = "<b>name:</b> Ann<br>\n";

}  // namespace

// Long lines are matched in pieces of 255 characters: after 255 a's the marker starts a new piece,
// after 254 its first $ is split off.
TEST(TemplatePage, CopiesAndReplacesMarkerLines) {
    struct Case {
        std::string raw, expected, query = QUERY;
    } const cases[] = {
        {"", NINE},
        {"<p>%s 100%</p>\n", NINE + "<p>%s 100%</p>\n"},
        {"a\r\n$DATASENT$\r\nb\r\n", NINE + "a\n" + LISTING + "b\n"},
        {"$DATASENT$\n$DATASENT$\n", NINE + LISTING + LISTING},
        {"$datasent$\n $DATASENT$\n$DATASENT$ \n", NINE + "$datasent$\n $DATASENT$\n$DATASENT$ \n"},
        {"x\n$DATASENT$", NINE + "x\n$DATASENT$"},
        {"$DATA\rSENT$\n", NINE + LISTING},
        {"before\x1A$DATASENT$\n", NINE + "before"},
        {std::string(255, 'a') + "$DATASENT$\n", NINE + std::string(255, 'a') + LISTING},
        {std::string(254, 'a') + "$DATASENT$\n", NINE + std::string(254, 'a') + "$DATASENT$\n"},
        {std::string(600, 'b') + "\n", NINE + std::string(600, 'b') + "\n"},
        {std::string("nul\0byte\n", 9), NINE + std::string("nul\0byte\n", 9)},
        // No free fields: the marker gives way to nothing.
        {"a\n$DATASENT$\nb\n", NINE + "a\nb\n", ""},
        {"$DATASENT$\n", NINE, "TO=x&SUBJECT=y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(template_page(read_as_text(c.raw), c.query, {}), crlf(c.expected)) << c.raw;
}
