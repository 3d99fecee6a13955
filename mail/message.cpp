/*
 * Composes the whole text of one mail, from the Subject line to the lone dot that ends SMTP's
 * DATA, and works out its envelope recipients. stamp_now reads the clock, process id, random bytes
 * and host name; message_text gets them as a Stamp, so it takes nothing from the system itself.
 * The Message-ID in that Stamp also yields the boundary between parts. message_id_in goes the
 * other way and finds the ID in a finished text.
 */
#include "mail/message.h"

#include <unistd.h>

#include <climits>
#include <numeric>

#include "form/text.h"
#include "mail/base64.h"
#include "mail/mime.h"

namespace {

void append_clean(std::string& out, std::string_view value) {
    // Each round copies up to a line end and skips that one character, so the pieces are joined:
    // "a\nBcc: x" becomes "aBcc: x". Left in, the line end would let a value start a header line
    // of its own.
    for (std::size_t cut; (cut = text::find_line_end(value)) != std::string_view::npos;) {
        out.append(value.data(), cut);
        value.remove_prefix(cut + 1);
    }
    out.append(value);
}

// Collects the digits from the last to the first, then writes them in reverse. width is a minimum:
// 7 in width 2 gives "07", and a longer number is not cut. The value must not be negative, and
// width must not exceed the buffer's 24.
void append_digits(std::string& out, long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    while (n > 0) out.push_back(digits[--n]);
}

bool is_atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

}  // namespace

std::string clean(std::string_view value) {
    std::string result;
    append_clean(result, value);
    return result;
}

std::string rfc5322_date(const std::tm& local, long offset) {
    // Fixed English names, as the mail date format demands; strftime's would follow the locale.
    static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string date;
    date.reserve(32);
    date.append(DAYS[static_cast<unsigned>(local.tm_wday) % 7]).append(", ");
    append_digits(date, local.tm_mday, 2);
    date.append(" ").append(MONTHS[static_cast<unsigned>(local.tm_mon) % 12]).append(" ");
    append_digits(date, 1900L + local.tm_year, 4);
    date.push_back(' ');
    append_digits(date, local.tm_hour, 2);
    date.push_back(':');
    append_digits(date, local.tm_min, 2);
    date.push_back(':');
    append_digits(date, local.tm_sec, 2);
    date.append(offset < 0 ? " -" : " +");
    // The offset comes in seconds and goes out as hours and minutes: 19800 is 330 minutes, 5 * 100
    // + 30 = 530, written "+0530". The sign is written apart, because append_digits takes no
    // negative number.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    append_digits(date, minutes / 60 * 100 + minutes % 60, 4);
    return date;
}

bool is_dot_atom_text(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // s[i + 1] stays inside the text, because the last character is known not to be a dot.
        // "a..b" fails here.
        if (s[i] == '.' ? s[i + 1] == '.' : !is_atext(s[i])) return false;
    }
    return true;
}

std::string message_id(std::time_t when, long pid, std::uint64_t random, std::string_view host) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id = "<";
    append_digits(id, static_cast<long>(when), 1);
    id.push_back('.');
    append_digits(id, pid, 1);
    id.push_back('.');
    // Sixteen hex digits, highest first, with leading zeros kept. Time 100, process 42, random 255
    // and an empty host give "<100.42.00000000000000ff@localhost>".
    for (int shift = 60; shift >= 0; shift -= 4) id.push_back(HEX[(random >> shift) & 0xF]);
    id.push_back('@');
    id.append(is_dot_atom_text(host) ? host : "localhost").push_back('>');
    return id;
}

Stamp stamp_now() {
    const std::time_t now = std::time(nullptr);
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&now, &local)) ::gmtime_r(&now, &local);
    std::uint64_t random = 0;
    // Without the system's random bytes the time and process id still tell
    // apart the messages of one machine.
    if (::getentropy(&random, sizeof random) != 0) random = 0;
    // The array is zero-filled and gethostname is told one byte less, so the name ends in a NUL
    // even if it was cut. A failure leaves it empty, and message_id then writes localhost.
    char host[HOST_NAME_MAX + 1] = "";
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return Stamp{rfc5322_date(local, local.tm_gmtoff),
                 message_id(now, static_cast<long>(::getpid()), random, host)};
}

std::string sender_address(std::string_view sender, std::string_view from) {
    return sender.empty() ? clean(from) : std::string(sender);
}

namespace {

// "=_" and the unique part of the Message-ID: quoted-printable and base64
// never hold "=_", and no visitor can guess the rest.
std::string boundary_of(std::string_view message_id) {
    // Takes what lies between the '<' and the '@': "<100.42.ff@host>" gives "=_100.42.ff". The
    // host is left out, as it may hold characters a boundary must not have.
    const std::size_t at = message_id.find('@');
    return "=_" + std::string(message_id.substr(1, at == std::string_view::npos ? 0 : at - 1));
}

void append_text_part(std::string& out, const Mail& mail, bool seven_bit_only) {
    // The header names the encoding and the branch below applies it, so both must go by this one
    // variable, after the 7-bit change.
    std::string_view encoding = transfer_encoding(mail.body);
    // RFC 6152: without 8BITMIME the body must be 7-bit.
    if (seven_bit_only && encoding == "8bit") encoding = "quoted-printable";
    out.append("Content-Type: text/plain; charset=").append(body_charset(mail.body));
    out.append("\r\nContent-Transfer-Encoding: ").append(encoding).append("\r\n\r\n");
    if (encoding == "quoted-printable")
        append_quoted_printable(out, mail.body);
    else
        append_wire_body(out, mail.body);
}

void append_attachment(std::string& out, const Upload& file) {
    out.append("Content-Type: ").append(attachment_type(file.content_type));
    out.append("\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n ");
    // The parameter stands on a folded line, which the blank before it marks as a continuation.
    // The last base64 line gets no line end here; the CR LF in front of the next boundary supplies
    // it.
    out.append(filename_parameter(file.filename, file.filename_charset)).append("\r\n\r\n");
    append_base64_lines(out, file.data);
}

}  // namespace

// Judges the body just as append_text_part does, so a caller can learn before composing whether
// seven_bit_only would make a difference.
bool body_is_8bit(const Mail& mail) {
    return transfer_encoding(mail.body) == "8bit";
}

std::string message_text(const Mail& mail, std::string_view sender, const Stamp& stamp,
                         bool seven_bit_only) {
    // base64 makes 57 bytes a line of 78; each part's header some 600 at most.
    const std::size_t attached = std::accumulate(
        mail.files.begin(), mail.files.end(), std::size_t{0},
        [](std::size_t sum, const Upload& file) { return sum + file.data.size() / 57 * 78 + 600; });
    std::string message;
    message.reserve(256 + 2 * mail.subject.size() + mail.to.size() + mail.from.size() +
                    3 * mail.body.size() + attached);
    // Cleaned before it is encoded, so that no line end is hidden inside an encoded word.
    message.append("Subject: ").append(subject_value(clean(mail.subject)));
    append_clean(message.append("\r\nTo: "), mail.to);
    if (!mail.cc.empty()) message.append("\r\nCc: ").append(mail.cc);
    message.append("\r\nFrom: ").append(sender_address(sender, mail.from));
    // With a sender of the site's own the From line no longer names the visitor, so the visitor's
    // address moves to Reply-To; an empty one gets no line.
    if (!sender.empty()) {
        const std::string reply_to = clean(mail.from);
        if (!reply_to.empty()) message.append("\r\nReply-To: ").append(reply_to);
    }
    message.append("\r\nDate: ").append(stamp.date);
    message.append("\r\nMessage-ID: ").append(stamp.message_id);
    // The header block stays open here: append_text_part adds its Content-Type lines and the blank
    // line, or the multipart header below closes the block.
    message.append("\r\nMIME-Version: 1.0\r\n");
    if (mail.files.empty()) {
        append_text_part(message, mail, seven_bit_only);
        // The dot alone on its line ends the DATA phase, so whoever sends this text must not add
        // another.
        message.append("\r\n\r\n.\r\n");
        return message;
    }
    // The text as its first part, exactly as without files, then each file.
    const std::string boundary = boundary_of(stamp.message_id);
    message.append("Content-Type: multipart/mixed; boundary=\"").append(boundary);
    message.append("\"\r\n\r\n--").append(boundary).append("\r\n");
    append_text_part(message, mail, seven_bit_only);
    message.append("\r\n\r\n");  // the text's closing blank lines, as without files
    for (const Upload& file : mail.files) {
        // The CR LF in front of "--" belongs to the boundary, not to the part before it, so an
        // attachment's data gains no bytes.
        message.append("\r\n--").append(boundary).append("\r\n");
        append_attachment(message, file);
    }
    message.append("\r\n--").append(boundary).append("--\r\n.\r\n");
    return message;
}

std::vector<std::string> envelope_recipients(const Mail& mail) {
    if (!mail.recipients.empty()) return mail.recipients;
    // Built in place: an initializer list would copy the address once more.
    std::vector<std::string> recipients;
    recipients.push_back(clean(mail.to));
    return recipients;
}

// Gives a view, empty if there is no such field, so the text must outlive the result. Only the
// field's first line is read, not a folded continuation.
std::string_view message_id_in(std::string_view text) {
    constexpr std::string_view FIELD = "Message-ID:";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        std::string_view line = text.substr(at, lf == std::string_view::npos ? lf : lf - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Stopping here keeps a "Message-ID:" line in the body from being taken for the header's.
        if (line.empty()) break;  // the end of the header block
        if (text::equals_ignore_case(line.substr(0, FIELD.size()), FIELD))
            return text::trim_blanks(line.substr(FIELD.size()));
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return {};
}
