/*
 * Checks how bodies, subjects, file names and attachments are labelled and encoded for mail. Many
 * tests are tables of exact input and output around a limit: 998 bytes for a line in SMTP, 76
 * characters for an encoded line, 78 for a header line. Two tests decode the output again with
 * small decoders written here, so long input can be checked without spelling out the result. The
 * append functions add to the string they are given, so a test needs a new or cleared one for each
 * separate result.
 */
#include "mail/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/base64.h"

namespace {

std::string qp(std::string_view body) {
    std::string out;
    append_quoted_printable(out, body);
    return out;
}

std::string a(std::size_t n) {
    return std::string(n, 'a');
}

}  // namespace

TEST(BodyCharset, SevenBitThenUtf8ThenWindows1252) {
    // Bytes all below 0x80 give us-ascii, else well-formed UTF-8 wins, and the rest is
    // windows-1252. A single malformed sequence is enough to rule UTF-8 out for the whole body.
    struct Case {
        std::string body;
        std::string_view charset;
    } const cases[] = {
        {"", "us-ascii"},
        {"name: Ann\n", "us-ascii"},
        {"n: caf\xC3\xA9\n", "UTF-8"},
        {"n: \xF0\x9F\x98\x80\n", "UTF-8"},            // four bytes
        {"n: \xEF\xBF\xBF\xF4\x8F\xBF\xBF", "UTF-8"},  // the highest of three and four bytes
        {"n: caf\xE9\n", "windows-1252"},              // Latin-1
        {"n: \xC0\xAF", "windows-1252"},               // overlong
        {"n: \xE0\x80\xAF", "windows-1252"},           // overlong of three
        {"n: \xED\xA0\x80", "windows-1252"},           // a surrogate
        {"n: \xF4\x90\x80\x80", "windows-1252"},       // above U+10FFFF
        {"n: \xE2\x82", "windows-1252"},               // cut short
        {"n: \xE2\x82x", "windows-1252"},              // continuation missing
        {"n: \x80", "windows-1252"},                   // a lone continuation
    };
    for (const Case& c : cases) EXPECT_EQ(body_charset(c.body), c.charset) << c.body;
}

TEST(TransferEncoding, QuotedPrintableOnlyForLinesTooLongForSmtp) {
    // The limit of 998 counts bytes without the line end but with a doubled dot: "." and 997
    // letters are 998 in the body and 999 as sent. Length goes before content, so 998 bytes of
    // 0xE9 are 8bit and 999 are quoted-printable.
    struct Case {
        std::string body;
        std::string_view encoding;
    } const cases[] = {
        {"", "7bit"},
        {"m: hi\n", "7bit"},
        {"m: h\xC3\xA9\n", "8bit"},
        {a(998) + "\n", "7bit"},
        {a(999) + "\n", "quoted-printable"},
        {a(999), "quoted-printable"},               // the last line, without a line end
        {"." + a(997) + "\n", "quoted-printable"},  // its dot makes 999 on the wire
        {"." + a(996) + "\n", "7bit"},
        {a(998) + "\r" + a(998) + "\r\n" + a(998) + "\n", "7bit"},  // every line end counts
        {std::string(998, '\xE9') + "\n", "8bit"},
        {std::string(999, '\xE9') + "\n", "quoted-printable"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transfer_encoding(c.body), c.encoding) << c.body.substr(0, 20);
}

TEST(QuotedPrintable, Rfc2045Lines) {
    // The 76 characters of a line include the '=' of a soft break, so 77 letters split into 75 and
    // 2. The last token of a line needs no soft break: 73 letters and "=3D" end at 76. After 74
    // letters the escape would end at 77, so it moves whole to the next line.
    struct Case {
        std::string body, expected;
    } const cases[] = {
        {"a=b\n", "a=3Db\r\n"},
        {"end \nend\t\n", "end=20\r\nend=09\r\n"},  // white space at a line's end
        {"in between\tstays\n", "in between\tstays\r\n"},
        {"caf\xC3\xA9 \xE9\n", "caf=C3=A9 =E9\r\n"},
        {"\x01\x7F~!\n", "=01=7F~!\r\n"},
        {"a\n\nb", "a\r\n\r\nb"},
        {"a\rb\r\nc\n", "a\r\nb\r\nc\r\n"},
        {a(76) + "\n", a(76) + "\r\n"},              // fits exactly
        {a(77) + "\n", a(75) + "=\r\n" + "aa\r\n"},  // room for the soft break
        {a(73) + "=\n", a(73) + "=3D\r\n"},          // the last token may end at 76
        {a(74) + "=z\n", a(74) + "=\r\n=3Dz\r\n"},   // an escape is never split
        {a(74) + " b\n", a(74) + " b\r\n"},
        {".x\n", "..x\r\n"},                       // the dot rule on encoded lines
        {a(75) + ".b\n", a(75) + "=\r\n..b\r\n"},  // a dot that a soft break leads
        {a(150) + "\n", a(75) + "=\r\n" + a(75) + "\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(qp(c.body), c.expected) << c.body.substr(0, 20);
}

TEST(QuotedPrintable, EveryEncodedLineFitsAndDecodesBack) {
    std::string body;
    // Each seventh byte is a '=', which grows to three characters, so escapes meet the line limit
    // at changing columns. The body holds no dot, so the decoder below has no doubled dots to
    // undo.
    for (int i = 0; i < 3000; ++i)
        body.push_back(static_cast<char>(i % 7 == 0 ? '=' : 'a' + i % 26));
    body += " \xC3\xA4\xE9\n";
    const std::string out = qp(body);
    std::string decoded;
    // The loop relies on out ending in CR LF, which the newline at the end of the body brings
    // about; otherwise find would return npos and start would wrap round.
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find("\r\n", start);
        std::string line = out.substr(start, end - start);
        start = end + 2;
        EXPECT_LE(line.size(), 76U);
        // A '=' in last place can only be a soft break, since an escape has two digits after it.
        // It is dropped and, unlike a real line end, adds no newline.
        const bool soft = !line.empty() && line.back() == '=';
        if (soft) line.pop_back();
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '=') {
                decoded.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(line[i]);
            }
        }
        if (!soft) decoded.push_back('\n');
    }
    EXPECT_EQ(decoded, body);
}

TEST(WireBody, CrLfAndTheDotRule) {
    std::string out;
    // A bare LF, a bare CR and a CR LF each become one CR LF, while the last line has no line end
    // and gets none.
    append_wire_body(out, ".a\nb\r.c\r\nd");
    EXPECT_EQ(out, "..a\r\nb\r\n..c\r\nd");
}

namespace {

// What a reader makes of encoded words: each decoded and joined.
std::string decode_words(std::string value) {
    static const std::string B64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Finds words in the B encoding only and takes no notice of their charset. Whatever stands
    // before the next "?B?" is thrown away, so the line break and space between two words don't
    // reach the result.
    for (std::size_t at; (at = value.find("?B?")) != std::string::npos;) {
        const std::size_t end = value.find("?=", at);
        const std::string word = value.substr(at + 3, end - at - 3);
        // Every word starts with no bits held over, as each is base64 on its own, with its own
        // padding.
        unsigned bits = 0;
        int count = 0;
        for (const char c : word) {
            if (c == '=') break;
            // Six bits come in with each character and a byte goes out once eight are there. For
            // "Sv", 18 and 47 make 1199 in 12 bits; shifted right by 4 that is 74, 'J', and 4 bits
            // wait for the next character. The cast cuts off bits already used.
            bits = bits << 6 | static_cast<unsigned>(B64.find(c));
            if ((count += 6) >= 8) out.push_back(static_cast<char>(bits >> (count -= 8)));
        }
        value.erase(0, end + 2);
    }
    return out;
}

}  // namespace

TEST(SubjectValue, KeptWhenItFitsElseEncodedWordsThatFold) {
    EXPECT_EQ(subject_value(""), "");
    EXPECT_EQ(subject_value("Contact form"), "Contact form");
    const std::string fits(69, 's');  // "Subject: " and 69: 78
    EXPECT_EQ(subject_value(fits), fits);
    // The first subject is plain ASCII but one letter too long, so length alone must lead to
    // encoding. The Greek one has 3500 bytes, with letters of two bytes that a fold could fall
    // between.
    const std::string subjects[] = {
        fits + "s",
        "J\xc3\xbcrgen",
        "J\xfcrgen",
        std::string(2000, 'x'),
        [] {
            std::string greek;
            for (int i = 0; i < 700; ++i) greek += "\xce\xb1\xce\xb2 ";
            return greek;
        }(),
    };
    for (const std::string& s : subjects) {
        const std::string value = subject_value(s);
        EXPECT_EQ(decode_words(value), s) << s.substr(0, 20);
        std::size_t line_start = 0, first = true;
        for (std::size_t eol = 0; eol != std::string::npos; first = false) {
            eol = value.find("\r\n", line_start);
            const std::size_t length = (eol == std::string::npos ? value.size() : eol) - line_start;
            // The first line also carries "Subject: ", 9 characters that are not in value.
            EXPECT_LE(length + (first ? 9 : 0), 78u) << s.substr(0, 20);
            line_start = eol + 2;
        }
        for (char c : value) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
    EXPECT_EQ(subject_value("J\xc3\xbcrgen"), "=?UTF-8?B?SsO8cmdlbg==?=");
    EXPECT_EQ(subject_value("J\xfcrgen"), "=?windows-1252?B?SvxyZ2Vu?=");
}

TEST(FilenameParameter, QuotedOrRfc2231) {
    EXPECT_EQ(filename_parameter("a b.pdf"), "filename=\"a b.pdf\"");
    EXPECT_EQ(filename_parameter("say \"hi\"\\.txt"), "filename=\"say \\\"hi\\\"\\\\.txt\"");
    // Beyond ASCII the name is percent-encoded behind its charset, and a space becomes %20.
    // Without a charset from the caller, UTF-8 or windows-1252 is picked by the bytes, as for a
    // body.
    EXPECT_EQ(filename_parameter("\xcf\x80 1.txt"), "filename*=UTF-8''%CF%80%201.txt");
    EXPECT_EQ(filename_parameter("caf\xe9.txt"), "filename*=windows-1252''caf%E9.txt");
    // The client's own charset, where the name came in one.
    EXPECT_EQ(filename_parameter("\x82\xA0", "Shift_JIS"), "filename*=Shift_JIS''%82%A0");
    // An ASCII name stays in the quoted form, and the charset given is left out.
    EXPECT_EQ(filename_parameter("a.txt", "Shift_JIS"), "filename=\"a.txt\"");
}

// Neither message/* nor multipart/* may be base64: such a file goes as bytes.
TEST(AttachmentType, MessagesAndMultipartsAsOctets) {
    EXPECT_EQ(attachment_type("image/png"), "image/png");
    EXPECT_EQ(attachment_type("message/rfc822"), "application/octet-stream");
    EXPECT_EQ(attachment_type("Message/Partial"), "application/octet-stream");
    EXPECT_EQ(attachment_type("multipart/related"), "application/octet-stream");
    // Only the type before the slash counts, in capitals or not, so "messages" in a subtype
    // changes nothing.
    EXPECT_EQ(attachment_type("application/vnd.messages"), "application/vnd.messages");
}

TEST(Base64Lines, SeventySixAJoinedByCrLf) {
    std::string out;
    append_base64_lines(out, "");
    EXPECT_EQ(out, "");
    append_base64_lines(out, "Man");
    EXPECT_EQ(out, "TWFu");
    out.clear();
    // 57 bytes fill a line of 76 characters, so the 58th letter stands alone on the next one as
    // "YQ==", at 76 + 2 = 78. No CR LF follows the last line.
    append_base64_lines(out, std::string(58, 'a'));
    EXPECT_EQ(out.find("\r\n"), 76u);
    EXPECT_EQ(out.substr(78), "YQ==");
}

TEST(Base64Lines, Rfc4648VectorsAfterWhatIsThere) {
    // The last two views are given a length because their data holds a zero byte, where a view
    // made from the bare literal would end.
    const struct {
        std::string_view data, encoded;
    } cases[] = {{"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string_view("\xff\xfe\x00", 3), "//4A"},
                 {std::string_view("\x00\x10\x83", 3), "ABCD"}};
    for (const auto& c : cases) {
        std::string out = "x:";
        append_base64_lines(out, c.data);
        EXPECT_EQ(out, "x:" + std::string(c.encoded)) << c.data;
    }
}
