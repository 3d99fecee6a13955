/*
 * Checks how a multipart/form-data body is read into a form query and a list of files.
 * multipart_boundary takes the boundary from the content type, read_multipart splits the body at
 * it, and body_lines turns the query into lines of text, so some tests follow a field through
 * both. A file shows up twice: in the query as its name and size, and in files with its bytes. A
 * body that breaks the rules gives no form at all rather than the parts that could be read.
 */
#include "form/multipart.h"

#include <gtest/gtest.h>

#include <string>

#include "form/listing.h"

using namespace std::string_literals;

namespace {

// The last CR LF belongs to the delimiter that follows, not to the content, so a value comes back
// without it. Header lines in extra bring their own line ends, as the blank line that closes the
// headers is added straight after them.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" +
           content + "\r\n";
}

// The two dashes behind the boundary mark the end of the body, and whatever follows them is
// ignored.
const std::string END = "--XyZ--\r\n";

}  // namespace

TEST(Multipart, BoundaryOfTheContentType) {
    // There are three results to tell apart: the boundary, an empty string for form data without a
    // usable one, and nullopt for any other content type.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitX1"), "----WebKitX1");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; boundary=\"a b\"; charset=x"), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
    EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
    EXPECT_EQ(multipart_boundary(""), std::nullopt);
}

// Each body gives the same query an urlencoded form would, or none.
TEST(Multipart, TextPartsBecomeTheFormQuery) {
    // Values are percent-encoded, so a '&' or '=' inside one can't pass for a separator, and "%22"
    // in a name is kept as sent, giving "%2522". A line that goes on after the boundary, like
    // "--XyZ is no boundary here", is content. In the mistyped cases substr(7) cuts off "--XyZ"
    // and its CR LF, so that the wrong delimiter takes their place.
    struct Case {
        std::string body;
        std::optional<std::string> query;
    } const cases[] = {
        {part("name=\"TO\"", "ann@example.com") + part("name=\"msg\"", "Hi there") + END,
         "TO=ann%40example.com&msg=Hi%20there"},
        {part("name=msg", "a&b=c") + END, "msg=a%26b%3Dc"},                 // an unquoted name
        {"\r\n \r\n" + part("name=\"a\"", "1") + END + "epilogue", "a=1"},  // blank preamble
        {"--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nx\ny\n--XyZ--\n", "a=x%0Ay"},
        {part("name=\"v\"", "line\r\n--XyZ is no boundary here") + END,
         "v=line%0D%0A--XyZ%20is%20no%20boundary%20here"},
        {part("name=\"e\"", "") + END, "e="},
        {part("name=\"w%22x\"", "1") + END, "w%2522x=1"},
        {part("name=\"g\"", "\xce\xb1\0\x1a\r"s) + END, "g=%CE%B1%00%1A%0D"},
        {END, ""},  // a form with no successful control
        // Not valid multipart.
        {"preamble\r\n" + part("name=\"a\"", "1") + END, std::nullopt},
        // A mistyped first delimiter: its part would be lost as a preamble.
        {"--XyZ-typo\r\n" + part("name=\"a\"", "1").substr(7) + part("name=\"b\"", "2") + END,
         std::nullopt},
        {"--XyZ-typo\r\n" + part("name=\"a\"", "1").substr(7) + END, std::nullopt},
        {part("name=\"a\"", "1"), std::nullopt},            // no closing boundary
        {part("filename=\"f\"", "1") + END, std::nullopt},  // no name
        {part("name=\"a\"", "1", "X: " + std::string(999, 'h') + "\r\n") + END, std::nullopt},
        {"no boundary at all", std::nullopt},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<MultipartForm> form = read_multipart(c.body, "XyZ");
        // This has to stop the test on a mismatch, since a form that was not expected would lead
        // to reading an empty c.query below.
        ASSERT_EQ(form.has_value(), c.query.has_value()) << c.body;
        if (form) {
            EXPECT_EQ(form->query, *c.query) << c.body;
        }
    }
    // An empty boundary, which multipart_boundary gives for form data that names none, is refused
    // even with a well-formed body.
    EXPECT_EQ(read_multipart(part("name=\"a\"", "1") + END, ""), std::nullopt);
}

TEST(Multipart, FilesAreAttachedAndListedBySize) {
    // The "--XyZ" at the end is data, as no line end stands before it. With the 10 bytes in front
    // that makes 15; the s suffix keeps the two zero bytes, which a plain literal would lose.
    const std::string data = "\x89PNG\r\n\x1a\n\0\0"s + "--XyZ";
    // In the body each backslash of the path is doubled, as in a quoted string. Unescaped, cut
    // after the last backslash and freed of its 0x01 byte, the name becomes "my.png".
    const std::string body =
        part("name=\"photo\"; filename=\"C:\\\\Users\\\\ann\\\\m\x01y.png\"", data,
             "Content-Type: image/png\r\n") +
        part("name=\"none\"; filename=\"\"", "", "Content-Type: application/octet-stream\r\n") +
        part("name=\"empty\"; filename=\"e.txt\"", "", "Content-Type: bad type\r\n") +
        part("name=\"msg\"", "hi") + END;
    const std::optional<MultipartForm> form = read_multipart(body, "XyZ");
    ASSERT_TRUE(form);
    // The field none came with an empty name and no content, so it keeps its place in the query
    // but adds no file. The field empty has a file name, so it counts as a file of 0 bytes.
    EXPECT_EQ(form->query,
              "photo=my.png%20%2815%20bytes%29&none=&empty=e.txt%20%280%20bytes%29&msg=hi");
    EXPECT_EQ(body_lines(form->query, {}),
              "photo: my.png (15 bytes)\nnone: \nempty: e.txt (0 bytes)\nmsg: hi\n");
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files[0].filename, "my.png");
    EXPECT_EQ(form->files[0].content_type, "image/png");
    EXPECT_EQ(form->files[0].data, data);
    EXPECT_EQ(form->files[1].filename, "e.txt");
    // "bad type" has no slash and is no valid content type, so the general type for bytes stands
    // in for it.
    EXPECT_EQ(form->files[1].content_type, "application/octet-stream");
    EXPECT_EQ(form->files[1].data, "");
}

TEST(Multipart, FileNames) {
    EXPECT_EQ(clean_filename("report.pdf"), "report.pdf");
    EXPECT_EQ(clean_filename("/etc/passwd"), "passwd");
    // Both kinds of slash end a folder name, whatever system the name came from, and only the part
    // after the last one is kept.
    EXPECT_EQ(clean_filename("..\\..\\boot.ini"), "boot.ini");
    // Control bytes, 0x7F among them, are dropped and not replaced, while bytes from 0x80 up stay,
    // as the next check shows.
    EXPECT_EQ(clean_filename("a\r\nb\tc\x7f.txt"), "abc.txt");
    EXPECT_EQ(clean_filename("\xcf\x80.txt"), "\xcf\x80.txt");
}

TEST(Multipart, BoundaryParameterByName) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; Boundary=AbC"), "AbC");
    EXPECT_EQ(multipart_boundary("multipart/form-data; xboundary=no; boundary=yes"), "yes");
    // The whole parameter name must match, so "xboundary" doesn't count. A quoted value without
    // its closing quote, as in the next check, is treated like a missing one.
    EXPECT_EQ(multipart_boundary("multipart/form-data; xboundary=no"), "");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"open"), "");
}

// What each client sends for a file, and what arrives: the field's line, the
// attachment's name, its charset label and its bytes; or a form refused.
TEST(Multipart, ClientFileParts) {
    // A charset is set only where the name stays in one other than UTF-8: the Latin-1 byte E9 is
    // turned into C3 A9 and needs no label, but the Shift_JIS bytes 82 A0 are kept and labelled.
    // The size in the query counts decoded bytes: "VGVzdCAx" and "MjM=" give 6 + 2 = 8, with the
    // line end between them skipped.
    struct Case {
        std::string what, disposition, extra, content;
        std::optional<std::string> query;  // none: "Form not readable!"
        std::string filename, charset, data;
    } const cases[] = {
        {"urllib3's filename* beyond ASCII", "name=\"f\"; filename*=utf-8''%CF%80.bin", "",
         "\0\x01"s, "f=%CF%80.bin%20%282%20bytes%29", "\xCF\x80.bin", "", "\0\x01"s},
        {"filename* wins over filename",
         "name=\"f\"; filename=\"fallback.txt\"; "
         "filename*=UTF-8''real.txt",
         "", "x", "f=real.txt%20%281%20bytes%29", "real.txt", "", "x"},
        {"a Latin-1 filename*", "name=\"f\"; filename*=ISO-8859-1''caf%E9.txt", "", "x",
         "f=caf%C3%A9.txt%20%281%20bytes%29", "caf\xC3\xA9.txt", "", "x"},
        {"another charset is kept and labelled", "name=\"f\"; filename*=Shift_JIS''%82%A0", "", "x",
         "f=%82%A0%20%281%20bytes%29", "\x82\xA0", "Shift_JIS", "x"},
        {"LWP's escaped quote", "name=\"f\"; filename=\"say \\\"hi\\\".txt\"", "", "hi",
         "f=say%20%22hi%22.txt%20%282%20bytes%29", "say \"hi\".txt", "", "hi"},
        {"an empty name with content", "name=\"f\"; filename=\"\"", "", "data",
         "f=unnamed%20%284%20bytes%29", "unnamed", "", "data"},
        {"a base64 file", "name=\"f\"; filename=\"t.txt\"", "Content-Transfer-Encoding: base64\r\n",
         "VGVzdCAx\r\nMjM=", "f=t.txt%20%288%20bytes%29", "t.txt", "", "Test 123"},
        {"a quoted-printable file", "name=\"f\"; filename=\"t.txt\"",
         "Content-Transfer-Encoding: Quoted-Printable\r\n", "caf=C3=A9=\r\n!",
         "f=t.txt%20%286%20bytes%29", "t.txt", "", "caf\xC3\xA9!"},
        {"a binary file", "name=\"f\"; filename=\"t.bin\"", "Content-Transfer-Encoding: binary\r\n",
         "\xff", "f=t.bin%20%281%20bytes%29", "t.bin", "", "\xff"},
        // Refused rather than mailed wrong.
        {"an unknown encoding", "name=\"f\"; filename=\"t.txt\"",
         "Content-Transfer-Encoding: x-uuencode\r\n", "begin", std::nullopt, "", "", ""},
        {"base64 that is not", "name=\"f\"; filename=\"t.txt\"",
         "Content-Transfer-Encoding: base64\r\n", "VGVzd!", std::nullopt, "", "", ""},
        {"a broken filename*", "name=\"f\"; filename*=UTF-8''%E", "", "x", std::nullopt, "", "",
         ""},
        {"a quote without its end", "name=\"f\"; filename=\"t.txt", "", "x", std::nullopt, "", "",
         ""},
    };
    for (const Case& c : cases) {
        const std::string body = part(c.disposition, c.content, c.extra) + END;  // the files' bytes
        const std::optional<MultipartForm> form = read_multipart(body, "XyZ");
        ASSERT_EQ(form.has_value(), c.query.has_value()) << c.what;
        if (!form) continue;
        EXPECT_EQ(form->query, *c.query) << c.what;
        // The entries are read by index below, so a wrong count must end the test here.
        ASSERT_EQ(form->files.size(), 1u) << c.what;
        EXPECT_EQ(form->files[0].filename, c.filename) << c.what;
        EXPECT_EQ(form->files[0].filename_charset, c.charset) << c.what;
        EXPECT_EQ(form->files[0].data, c.data) << c.what;
    }
}

TEST(Multipart, EncodedTextFieldsAreDecoded) {
    // The same text "x=3Dy" is sent twice: under 8bit it stays as it is, under quoted-printable it
    // becomes "x=y". The last header is in small letters to show that its name matches in any
    // case.
    const std::optional<MultipartForm> form = read_multipart(
        part("name=\"a\"", "VGVzdCAxMjM=", "Content-Transfer-Encoding: base64\r\n") +
            part("name=\"b\"", "x=3Dy", "Content-Transfer-Encoding: 8bit\r\n") +
            part("name=\"c\"", "x=3Dy", "content-transfer-encoding: quoted-printable\r\n") + END,
        "XyZ");
    ASSERT_TRUE(form);
    EXPECT_EQ(body_lines(form->query, {}), "a: Test 123\nb: x=3Dy\nc: x=y\n");
}

// RFC 2388's several files under one name, as curl -F 'f=@a.txt,b.png' sends them.
TEST(Multipart, NestedFilesAttachedEachOnItsOwn) {
    // The inner parts have a file name but no field name, so both files are listed under the "f"
    // of the part around them. The inner body ends without a line end of its own, as part adds
    // one. "iVBO" is base64 for the three bytes 89 50 4E, hence the size of 3.
    const std::string inner =
        "--BbC04y\r\nContent-Disposition: file; filename=\"a.txt\"\r\nContent-Type: "
        "text/plain\r\n\r\nfirst\r\n--BbC04y\r\nContent-Disposition: file; "
        "filename=\"b.png\"\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\niVBO\r\n--BbC04y--";
    const std::string body =
        part("name=\"msg\"", "hi") +
        part("name=\"f\"", inner, "Content-Type: multipart/mixed; boundary=BbC04y\r\n") + END;
    const std::optional<MultipartForm> form = read_multipart(body, "XyZ");
    ASSERT_TRUE(form);
    EXPECT_EQ(body_lines(form->query, {}), "msg: hi\nf: a.txt (5 bytes)\nf: b.png (3 bytes)\n");
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files[0].filename, "a.txt");
    EXPECT_EQ(form->files[0].content_type, "text/plain");
    EXPECT_EQ(form->files[0].data, "first");
    EXPECT_EQ(form->files[1].filename, "b.png");
    EXPECT_EQ(form->files[1].data, "\x89PN");

    // Nested deeper, without a boundary, or empty: not read.
    const std::string deeper =
        "--BbC04y\r\nContent-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\n\r\nx\r\n--Q--\r\n"
        "--BbC04y--";
    // The outer parts are well formed in each case, yet one nested part that can't be read makes
    // read_multipart refuse the whole form, so no file is lost without notice.
    for (const std::string& bad :
         {part("name=\"f\"", deeper, "Content-Type: multipart/mixed; boundary=BbC04y\r\n"),
          part("name=\"f\"", inner, "Content-Type: multipart/mixed\r\n"),
          part("name=\"f\"", "--BbC04y--", "Content-Type: multipart/mixed; boundary=BbC04y\r\n")})
        EXPECT_EQ(read_multipart(bad + END, "XyZ"), std::nullopt) << bad;
}
