#include "form/multipart.h"

#include <gtest/gtest.h>

#include <string>

#include "form/listing.h"

using namespace std::string_literals;

namespace {

std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" +
           content + "\r\n";
}

const std::string END = "--XyZ--\r\n";

}  // namespace

TEST(Multipart, BoundaryOfTheContentType) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitX1"), "----WebKitX1");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; boundary=\"a b\"; charset=x"), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
    EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
    EXPECT_EQ(multipart_boundary(""), std::nullopt);
}

// Each body gives the same query an urlencoded form would, or none.
TEST(Multipart, TextPartsBecomeTheFormQuery) {
    struct Case {
        std::string body;
        std::optional<std::string> query;
    } const cases[] = {
        {part("name=\"TO\"", "ann@example.com") + part("name=\"msg\"", "Hi there") + END,
         "TO=ann%40example.com&msg=Hi%20there"},
        {part("name=msg", "a&b=c") + END, "msg=a%26b%3Dc"},  // an unquoted name
        {"preamble\r\n" + part("name=\"a\"", "1") + END + "epilogue", "a=1"},
        {"--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nx\ny\n--XyZ--\n", "a=x%0Ay"},
        {part("name=\"v\"", "line\r\n--XyZ is no boundary here") + END,
         "v=line%0D%0A--XyZ%20is%20no%20boundary%20here"},
        {part("name=\"e\"", "") + END, "e="},
        {part("name=\"w%22x\"", "1") + END, "w%2522x=1"},
        {part("name=\"g\"", "\xce\xb1\0\x1a\r"s) + END, "g=%CE%B1%00%1A%0D"},
        {END, ""},
        // Not valid multipart.
        {part("name=\"a\"", "1"), std::nullopt},            // no closing boundary
        {part("filename=\"f\"", "1") + END, std::nullopt},  // no name
        {part("name=\"a\"", "1", "X: " + std::string(999, 'h') + "\r\n") + END, std::nullopt},
        {"no boundary at all", std::nullopt},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<MultipartForm> form = read_multipart(c.body, "XyZ");
        ASSERT_EQ(form.has_value(), c.query.has_value()) << c.body;
        if (form) {
            EXPECT_EQ(form->query, *c.query) << c.body;
        }
    }
    EXPECT_EQ(read_multipart(part("name=\"a\"", "1") + END, ""), std::nullopt);
}

TEST(Multipart, FilesAreAttachedAndListedBySize) {
    const std::string data = "\x89PNG\r\n\x1a\n\0\0"s + "--XyZ";
    const std::string body =
        part("name=\"photo\"; filename=\"C:\\\\Users\\\\ann\\\\m\x01y.png\"", data,
             "Content-Type: image/png\r\n") +
        part("name=\"none\"; filename=\"\"", "", "Content-Type: application/octet-stream\r\n") +
        part("name=\"empty\"; filename=\"e.txt\"", "", "Content-Type: bad type\r\n") +
        part("name=\"msg\"", "hi") + END;
    const std::optional<MultipartForm> form = read_multipart(body, "XyZ");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->query,
              "photo=my.png%20%2815%20bytes%29&none=&empty=e.txt%20%280%20bytes%29&msg=hi");
    EXPECT_EQ(body_lines(form->query, ""),
              "photo: my.png (15 bytes)\nnone: \nempty: e.txt (0 bytes)\nmsg: hi\n");
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files[0].filename, "my.png");
    EXPECT_EQ(form->files[0].content_type, "image/png");
    EXPECT_EQ(form->files[0].data, data);
    EXPECT_EQ(form->files[1].filename, "e.txt");
    EXPECT_EQ(form->files[1].content_type, "application/octet-stream");
    EXPECT_EQ(form->files[1].data, "");
}

TEST(Multipart, FileNames) {
    EXPECT_EQ(clean_filename("report.pdf"), "report.pdf");
    EXPECT_EQ(clean_filename("/etc/passwd"), "passwd");
    EXPECT_EQ(clean_filename("..\\..\\boot.ini"), "boot.ini");
    EXPECT_EQ(clean_filename("a\r\nb\tc\x7f.txt"), "abc.txt");
    EXPECT_EQ(clean_filename("\xcf\x80.txt"), "\xcf\x80.txt");
}
