/*
 * Serves the archive to its viewers as a web page: a searchable list, one form in detail, file
 * downloads, exports and erasure. answer_archive_page is the way in; it checks the user, opens the
 * archive and picks one of these by the request's method and parameters. Whatever is picked ends
 * in write_answer, which puts the status and the shared headers before the body. Kept text goes
 * through escaped on its way into HTML and through url_encoded on its way into a link. Erasing
 * takes two requests: detail_page places a token in its erase form, and erase_page computes the
 * token again and compares it before it removes anything.
 */
#include "archive/page.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/export.h"
#include "archive/store.h"
#include "form/fields.h"
#include "form/text.h"
#include "settings/check.h"
#include "smtp/tls.h"
#include "webhook/payload.h"

namespace {

// list_page reads one row more than this to learn whether older forms remain.
constexpr std::size_t PAGE_ROWS = 50;
// What of a form the table shows: its first fields, each cut short.
constexpr std::size_t TABLE_FIELDS = 3;
// Counted in bytes, not characters, and applied to a field's name and to its value separately.
constexpr std::size_t TABLE_VALUE_BYTES = 80;
// The page waits for writers as a request does.
constexpr long PAGE_WAIT_MS = 5000;

// Every answer of the page: nothing of it is cached, framed, sniffed as
// another type, or sent on as a Referer (the ids are in the links).
constexpr std::string_view SAFE_HEADERS =
    "Cache-Control: no-store\n"
    "X-Content-Type-Options: nosniff\n"
    "Referrer-Policy: no-referrer\n"
    "X-Frame-Options: DENY\n";
// The style sheet stands inside the page, hence 'unsafe-inline' for styles. With default-src
// 'none' a script added to the page would not run until this line allows it.
constexpr std::string_view HTML_HEADERS =
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Security-Policy: default-src 'none'; style-src 'self' 'unsafe-inline'; img-src "
    "'self'\n";

// The classes sent, queued and failed are delivery states: states and detail_page write a
// delivery's state as its class name. A state without a rule here keeps the colour of the text
// around it.
constexpr std::string_view STYLE = R"(<style>
:root{color-scheme:light dark;--line:#d7dbe0;--soft:#f4f6f8;--ink:#1d2329;--dim:#5b6570;--accent:#1a5fb4;--good:#26803a;--wait:#9a6700;--bad:#c01c28}
@media (prefers-color-scheme:dark){:root{--line:#3a4048;--soft:#22262b;--ink:#e8eaed;--dim:#9aa4ae;--accent:#78aeed;--good:#57c26b;--wait:#e0b341;--bad:#f66151}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:Canvas}
header{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:baseline;padding:1rem 1.25rem;border-bottom:1px solid var(--line)}
h1{font-size:1.3rem;margin:0}
h1 a{color:inherit;text-decoration:none}
.count{color:var(--dim)}
main{padding:1rem 1.25rem;max-width:72rem}
.tools{display:flex;flex-wrap:wrap;gap:.75rem 1.5rem;align-items:center;margin-bottom:1rem}
.tools form{display:flex;gap:.5rem;flex:1 1 18rem}
input[type=search]{flex:1;min-width:0;padding:.45rem .6rem;border:1px solid var(--line);border-radius:6px;font:inherit;background:Canvas;color:inherit}
button{padding:.45rem .9rem;border:1px solid var(--accent);border-radius:6px;background:var(--accent);color:#fff;font:inherit;cursor:pointer}
button.danger{background:var(--bad);border-color:var(--bad)}
a{color:var(--accent)}
.exports a{margin-left:.5rem}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:top;padding:.55rem .6rem;border-bottom:1px solid var(--line)}
th{font-size:.8rem;text-transform:uppercase;letter-spacing:.04em;color:var(--dim)}
tbody tr:hover{background:var(--soft)}
td.fields{color:var(--dim);overflow-wrap:anywhere}
td.when{white-space:nowrap}
.value{white-space:pre-wrap;overflow-wrap:anywhere;margin:0;font:inherit}
.state{display:inline-block;font-size:.8rem;padding:0 .45rem;border-radius:999px;border:1px solid currentColor;margin:0 .25rem .25rem 0;white-space:nowrap}
.sent{color:var(--good)}.queued{color:var(--wait)}.failed{color:var(--bad)}
nav{margin-top:1rem}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.35rem 1rem;margin:0 0 1.5rem}
dt{color:var(--dim)}dd{margin:0;overflow-wrap:anywhere}
h2{font-size:1rem;margin:1.5rem 0 .5rem}
.erase{margin-top:2rem;padding:1rem;border:1px solid var(--bad);border-radius:8px;display:flex;flex-wrap:wrap;gap:.75rem;align-items:center}
.empty{color:var(--dim);padding:2rem 0}
@media (max-width:40rem){
 thead{display:none}
 table,tbody,tr,td{display:block;width:100%}
 tr{padding:.6rem 0;border-bottom:1px solid var(--line)}
 td{border:0;padding:.1rem 0}
 dl{grid-template-columns:1fr}dt{margin-top:.5rem}
}
</style>)";

// Both kinds of quotes are replaced as well, so the result fits an attribute's value as well as an
// element's text.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\0':
                // HTML text cannot hold a NUL, so U+FFFD, written as its three UTF-8 bytes, stands
                // in for it.
                out += "\xEF\xBF\xBD";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// A value in a link's query: every byte but the unreserved ones encoded.
std::string url_encoded(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be signed; without the cast a byte from 0x80 up could turn negative and
        // index outside HEX. "a b&" becomes "a%20b%26", and each byte of a UTF-8 letter is encoded
        // by itself.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
    }
    return out;
}

// The first bytes of a value, never cut inside a UTF-8 sequence.
std::string shortened(std::string_view text, std::size_t most) {
    if (text.size() <= most) return std::string(text);
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // lies inside a character, so it moves back to that character's first byte: "aé" cut at 2
    // bytes keeps just "a".
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The ellipsis comes on top, so a shortened value can be up to three bytes longer than the
    // limit.
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

// The attribute holds the exact time for programs; the text beside it follows the reader's
// language.
std::string when(std::time_t time, std::string_view languages) {
    return "<time datetime=\"" + rfc3339(time) + "\">" + local_date(time, languages) + "</time>";
}

// How a language writes a day.
enum class DateStyle { iso, us, english, dots, slashes, year_first };

// The first language of the list decides, and its weight is not looked at: "de-AT,en;q=0.8" gives
// the tag "de-at" and the language "de", so dots. An empty list ends as the ISO style.
DateStyle date_style(std::string_view languages) {
    std::string tag;
    for (const char c : languages) {
        if (c == ',' || c == ';') break;
        if (c != ' ' && c != '\t')
            tag.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // This is a view into tag, so tag must not change from here on.
    const std::string_view language = std::string_view(tag).substr(0, tag.find('-'));
    const auto among = [language](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), language) != names.end();
    };
    // Asked before the general English case: "en" and "en-US" get the month first, while "en-GB"
    // goes on to the next line and gets the day first.
    if (tag == "en" || tag == "en-us") return DateStyle::us;
    if (language == "en") return DateStyle::english;
    if (among({"de", "da", "fi", "nb", "nn", "no", "cs", "sk", "pl", "ru", "uk", "tr", "ro"}))
        return DateStyle::dots;
    if (among({"fr", "es", "it", "pt", "el", "ca"})) return DateStyle::slashes;
    if (among({"ja", "zh", "ko"})) return DateStyle::year_first;
    return DateStyle::iso;
}

// Always the C locale's month names: the program sets no locale.
std::size_t format_date(char* text, std::size_t size, const std::tm& utc, DateStyle style) {
    switch (style) {
        case DateStyle::us:
            return std::strftime(text, size, "%b %e, %Y, %H:%M UTC", &utc);
        case DateStyle::english:
            return std::strftime(text, size, "%e %b %Y, %H:%M UTC", &utc);
        case DateStyle::dots:
            return std::strftime(text, size, "%d.%m.%Y, %H:%M UTC", &utc);
        case DateStyle::slashes:
            return std::strftime(text, size, "%d/%m/%Y %H:%M UTC", &utc);
        case DateStyle::year_first:
            return std::strftime(text, size, "%Y/%m/%d %H:%M UTC", &utc);
        case DateStyle::iso:
            break;
    }
    return std::strftime(text, size, "%Y-%m-%d %H:%M UTC", &utc);
}

// The query's value of a name, decoded; "" when it has none.
std::string parameter(std::string_view query, std::string_view name) {
    // The first value given for the name wins, even an empty one, which is why a flag is kept
    // instead of testing found: "q=&q=x" gives "".
    std::string found;
    bool seen = false;
    each_field(
        query, [name](std::string_view field) { return field == name; },
        [&](std::string_view, std::string_view value) {
            if (!seen) found = value;
            seen = true;
        });
    return found;
}

// The headers passed in must each end with their own line feed; the one added after them makes the
// blank line that ends the header.
void write_answer(Page& page, std::string_view status, std::string_view headers,
                  std::string_view body_as_is) {
    std::string out;
    append_page_text(out, "Status: " + std::string(status) + "\n" + std::string(SAFE_HEADERS) +
                              std::string(headers) + "\n");
    // The body is added byte for byte, since download announces a Content-Length counted from the
    // same bytes.
    out += body_as_is;
    page_write_converted(page, out);
}

// The title is escaped here, but header_extra and main go in as HTML: callers must have escaped
// any kept text in them.
void write_html(Page& page, std::string_view status, std::string_view title,
                std::string_view header_extra, const std::string& main) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" +
        escaped(title) + "</title>\n" + std::string(STYLE) +
        "\n</head>\n<body>\n<header><h1><a href=\"?\">Submissions</a></h1>" +
        std::string(header_extra) + "</header>\n<main>\n" + main + "</main>\n</body>\n</html>\n";
    write_answer(page, status, HTML_HEADERS, html);
}

// A user who is no viewer, settings without an archive and a file that is not found all get this
// same answer, so the reply does not tell which it was.
void not_there(Page& page) {
    write_answer(page, "404 Not Found", "Content-Type: text/plain; charset=utf-8\n", "Not Found\n");
}

void trouble(Page& page, std::string_view why) {
    write_html(page, "500 Internal Server Error", "Submissions", "",
               "<p>The archive cannot be read: " + escaped(why) + "</p>\n");
}

std::string states(const KeptForm& form) {
    std::string out;
    for (const KeptDelivery& delivery : form.deliveries)
        out += "<span class=\"state " + escaped(delivery.state) + "\" title=\"" +
               escaped(delivery.reply) + "\">" + escaped(delivery.kind) + " " +
               escaped(delivery.state) + "</span>";
    return out;
}

std::string first_fields(const KeptForm& form) {
    std::string out;
    for (std::size_t i = 0; i < form.fields.size() && i < TABLE_FIELDS; ++i) {
        if (i) out += " \xC2\xB7 ";
        // Shortened first and escaped afterwards; the other way round, the cut could fall inside
        // an entity such as "&amp;".
        out += escaped(shortened(form.fields[i].first, TABLE_VALUE_BYTES)) + ": " +
               escaped(shortened(form.fields[i].second, TABLE_VALUE_BYTES));
    }
    return out;
}

// The id is kept with whatever signs it has: "<a@b>" becomes "?id=%3Ca%40b%3E". After the encoding
// nothing is left that HTML would need escaped.
std::string detail_link(const KeptForm& form) {
    return "?id=" + url_encoded(form.id);
}

// "received.number": where the next page of older forms begins.
std::optional<std::pair<std::time_t, long long>> cursor_of(std::string_view text) {
    // "1700000000.42" means the form with number 42 received at 1700000000. A missing half, or a
    // zero in either, gives no cursor, and list_page then lists without a starting point instead
    // of reporting an error.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
    const unsigned long received = text::whole_number(text.substr(0, dot), 1UL << 40);
    const unsigned long number = text::whole_number(text.substr(dot + 1), 1UL << 62);
    if (received == 0 || number == 0) return std::nullopt;
    return std::pair{static_cast<std::time_t>(received), static_cast<long long>(number)};
}

void list_page(Page& page, ArchiveConnection* db, std::string_view query,
               std::string_view languages) {
    Selection selection;
    selection.search = parameter(query, "q");
    selection.before = cursor_of(parameter(query, "before"));
    // With 51 rows read there is at least one older form: the extra row is dropped and a link to
    // the next page is written. With 50 or fewer there is no link.
    selection.limit = PAGE_ROWS + 1;
    std::vector<KeptForm> forms;
    std::string why;
    if (!each_kept_form(
            db, selection, [&forms](const KeptForm& form) { forms.push_back(form); }, why))
        return trouble(page, why);
    const bool more = forms.size() > PAGE_ROWS;
    if (more) forms.pop_back();
    // Carried into the export links and the link to older forms, so that these keep to the same
    // search. The exports get no cursor: they cover all the forms found, not just the rows on this
    // page.
    const std::string search =
        selection.search.empty() ? "" : "&q=" + url_encoded(selection.search);
    std::string main =
        "<div class=\"tools\"><form method=\"get\" action=\"\" role=\"search\">"
        "<input type=\"search\" name=\"q\" placeholder=\"Search subjects, addresses and fields\" "
        "aria-label=\"Search\" value=\"" +
        escaped(selection.search) +
        "\"><button type=\"submit\">Search</button></form>"
        "<span class=\"exports\">Export" +
        std::string(selection.search.empty() ? "" : " these") + ": <a href=\"?export=csv" + search +
        "\" download>CSV</a><a href=\"?export=json" + search +
        "\" download>JSON</a><a href=\"?export=ndjson" + search +
        "\" download>NDJSON</a></span></div>\n";
    if (forms.empty()) {
        main += std::string("<p class=\"empty\">") +
                (selection.search.empty() ? "No submission is kept yet."
                                          : "No submission holds that text.") +
                "</p>\n";
    } else {
        main +=
            "<table>\n<thead><tr><th>Received</th><th>Subject</th><th>From</th><th>Fields</th>"
            "<th>Delivery</th></tr></thead>\n<tbody>\n";
        for (const KeptForm& form : forms)
            main +=
                "<tr><td class=\"when\">" + when(form.received, languages) + "</td><td><a href=\"" +
                detail_link(form) + "\">" +
                (form.subject.empty() ? "(no subject)" : escaped(shortened(form.subject, 200))) +
                "</a></td><td>" + escaped(shortened(form.from, 200)) +
                "</td><td class=\"fields\">" + first_fields(form) + "</td><td>" + states(form) +
                "</td></tr>\n";
        main += "</tbody>\n</table>\n";
    }
    if (more) {
        // The extra row is gone by now, so this is the last form shown, and the next page goes on
        // from it. The number goes along with the time because several forms can arrive within one
        // second.
        const KeptForm& last = forms.back();
        main += "<nav><a href=\"?before=" + std::to_string(static_cast<long long>(last.received)) +
                "." + std::to_string(last.number) + search +
                "\" rel=\"next\">Older submissions</a></nav>\n";
    }
    // Counts the whole archive, whatever the search has found.
    const long count = count_forms(db);
    write_html(page, "200 OK", "Submissions",
               "<span class=\"count\">" + std::to_string(count) + " kept" + "</span>", main);
}

// The token an erase button carries: the archive's own key over the user
// and the form, so that another site's page cannot make the owner's
// browser erase anything.
std::string erase_token(ArchiveConnection* db, std::string_view user, std::string_view id) {
    const std::string key = archive_key(db);
    // Without a key there is no token, and erase_page refuses every request while the token it
    // expects is empty.
    if (key.empty()) return {};
    // The user is part of what is signed, so a token from one viewer's page does not fit another
    // viewer, nor another form.
    return hmac_sha256_hex(key, "erase\n" + std::string(user) + "\n" + std::string(id));
}

void detail_page(Page& page, ArchiveConnection* db, const PageRequest& request,
                 std::string_view id) {
    std::string why;
    const std::optional<KeptForm> form = kept_form(db, id, false, why);
    if (!form) {
        // An empty result has two meanings: with a reason in why the archive could not be read,
        // without one the form is not there. So why must be empty before the call.
        if (!why.empty()) return trouble(page, why);
        return write_html(page, "404 Not Found", "Submissions", "",
                          "<p class=\"empty\">No such submission: it may have been erased.</p>\n");
    }
    std::string main = "<h2>" + (form->subject.empty() ? "(no subject)" : escaped(form->subject)) +
                       "</h2>\n<dl><dt>Received</dt><dd>" +
                       when(form->received, request.languages) + "</dd><dt>From</dt><dd>" +
                       escaped(form->from) + "</dd><dt>To</dt><dd>" + escaped(form->to) + "</dd>";
    // Empty unless the settings had addresses kept when the form came in.
    if (!form->client.empty()) main += "<dt>Client</dt><dd>" + escaped(form->client) + "</dd>";
    main += "<dt>Message-ID</dt><dd>" + escaped(form->id) + "</dd><dt>Settings</dt><dd>" +
            escaped(form->settings_file) + "</dd><dt>Delivery</dt><dd>";
    for (const KeptDelivery& delivery : form->deliveries)
        main += "<span class=\"state " + escaped(delivery.state) + "\">" + escaped(delivery.kind) +
                (delivery.host.empty() ? "" : " " + escaped(delivery.host)) + " " +
                escaped(delivery.state) + "</span>" +
                (delivery.reply.empty() ? "" : " " + escaped(delivery.reply)) + " " +
                when(delivery.updated, request.languages) + "<br>";
    main += "</dd></dl>\n";
    if (!form->fields.empty()) {
        main += "<h2>Fields</h2>\n<dl>";
        for (const auto& [name, value] : form->fields)
            main += "<dt>" + escaped(name) + "</dt><dd><pre class=\"value\">" + escaped(value) +
                    "</pre></dd>";
        main += "</dl>\n";
    }
    if (!form->files.empty()) {
        main += "<h2>Files</h2>\n<ul>";
        // The links count files from 1 and download takes the 1 off again, which leaves 0 free to
        // mean no usable number.
        for (std::size_t i = 0; i < form->files.size(); ++i) {
            const KeptFile& file = form->files[i];
            main += "<li><a href=\"" + detail_link(*form) + "&amp;file=" + std::to_string(i + 1) +
                    "\" download>" + escaped(file.filename.empty() ? "(no name)" : file.filename) +
                    "</a> " + escaped(file.type) + ", " + std::to_string(file.size) + " bytes</li>";
        }
        main += "</ul>\n";
    }
    // The id and the token travel in the body, where erase_page looks for them. The browser
    // insists on the ticked box, and erase_page asks for it again, since a request need not come
    // from a browser that does.
    main +=
        "<form class=\"erase\" method=\"post\" action=\"\">"
        "<input type=\"hidden\" name=\"erase\" value=\"" +
        escaped(form->id) + "\"><input type=\"hidden\" name=\"token\" value=\"" +
        erase_token(db, request.user, form->id) +
        "\"><label><input type=\"checkbox\" name=\"confirm\" value=\"yes\" required> "
        "Erase this submission for good</label><button class=\"danger\" "
        "type=\"submit\">Erase</button></form>\n";
    write_html(page, "200 OK", form->subject.empty() ? "Submission" : form->subject,
               "<a href=\"?\">All submissions</a>", main);
}

// A header's value made of safe bytes only: a type the visitor named is
// no header of its own.
std::string download_type(std::string_view type) {
    // The characters allowed include no blank, semicolon or line end, so a type with parameters
    // such as "text/plain; charset=utf-8" is served as application/octet-stream, and so is one
    // without a slash.
    const bool plain = !type.empty() && type.find('/') != std::string_view::npos &&
                       type.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789!#$&^_.+-/") == std::string_view::npos;
    return plain ? std::string(type) : "application/octet-stream";
}

// RFC 6266: an ASCII name for every browser, the real one in UTF-8.
std::string disposition(std::string_view filename) {
    std::string ascii;
    for (const char c : filename) {
        const auto b = static_cast<unsigned char>(c);
        // Each byte outside printable ASCII becomes its own "_", and so do the quote, backslash
        // and slash: "é.txt" is "__.txt" here and "%C3%A9.txt" in filename*. A quote or line end
        // left in would break the header.
        ascii.push_back(b < 0x20 || b >= 0x7F || c == '"' || c == '\\' || c == '/' ? '_' : c);
    }
    if (ascii.empty()) ascii = "file";
    return "Content-Disposition: attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           url_encoded(filename.empty() ? "file" : filename) + "\n";
}

void download(Page& page, ArchiveConnection* db, std::string_view id, std::string_view which) {
    std::string why;
    const std::optional<KeptForm> form = kept_form(db, id, true, why);
    // Positions run from 1 to the number of files, so 0 has to be refused before the 1 is taken
    // off below; otherwise the index would wrap round.
    const unsigned long position = text::whole_number(which, 1000000);
    if (!form || position == 0 || position > form->files.size()) return not_there(page);
    const KeptFile& file = form->files[position - 1];
    // The length is taken from the bytes at hand, not from the size kept beside them, so that it
    // matches what is sent.
    write_answer(page, "200 OK",
                 "Content-Type: " + download_type(file.type) + "\n" + disposition(file.filename) +
                     "Content-Length: " + std::to_string(file.content.size()) + "\n",
                 file.content);
}

void export_page(Page& page, ArchiveConnection* db, std::string_view query, ExportFormat format,
                 std::string_view name) {
    Selection selection;
    selection.search = parameter(query, "q");
    // The whole export is gathered before the first byte of the answer goes out. A reading error
    // part-way can thus still be answered with status 500 instead of a file cut short.
    std::string body, why;
    if (!export_forms(
            db, format, selection, [&body](std::string_view piece) { body.append(piece); }, why))
        return trouble(page, why);
    // The name is one of the three words export_format accepts, so the file is called
    // "submissions.csv", for example.
    write_answer(page, "200 OK",
                 "Content-Type: " + std::string(export_type(format)) + "\n" +
                     disposition("submissions." + std::string(name)),
                 body);
}

void erase_page(Page& page, ArchiveConnection* db, const Settings& settings,
                const PageRequest& request) {
    // Taken from the body alone; an id or token in the address has no effect here.
    const std::string id = parameter(request.body, "erase");
    const std::string token = parameter(request.body, "token");
    const std::string expected = erase_token(db, request.user, id);
    // The lengths must agree first, because CRYPTO_memcmp reads the same number of bytes from
    // both. It takes equally long wherever the two differ. An empty expected token is refused
    // before that, or an empty one sent would match it.
    const bool good = !id.empty() && !expected.empty() && token.size() == expected.size() &&
                      CRYPTO_memcmp(token.data(), expected.data(), token.size()) == 0;
    if (!good)
        return write_html(page, "403 Forbidden", "Submissions", "",
                          "<p>This erasure did not come from the submission's own page. Open the "
                          "submission and erase it from there.</p>\n<p><a href=\"?\">All "
                          "submissions</a></p>\n");
    if (parameter(request.body, "confirm") != "yes")
        return write_html(page, "400 Bad Request", "Submissions", "",
                          "<p>Nothing was erased: tick the box that confirms it.</p>\n<p><a "
                          "href=\"?id=" +
                              url_encoded(id) + "\">Back to the submission</a></p>\n");
    std::string why;
    // The form of that id alone, never an address's forms.
    const std::optional<KeptForm> form = kept_form(db, id, false, why);
    // The form is looked up first and its own kept id is handed on, because erase_forms also takes
    // an address. An id that finds no form removes 0, which the page reports as already gone.
    const long removed = form ? erase_forms(db, form->id, why) : 0;
    // A negative count means that the removal failed, so nothing is logged as erased.
    if (removed < 0) return trouble(page, why);
    log_archive_removal(settings, request.settings_file, "archive-erased", removed);
    write_html(page, "200 OK", "Submissions", "",
               std::string("<p>") +
                   (removed ? "The submission is erased." : "It was already gone.") +
                   "</p>\n<p><a href=\"?\">All submissions</a></p>\n");
}

}  // namespace

std::string local_date(std::time_t time, std::string_view languages) {
    // The time stays in UTC for every reader; the languages choose the layout, not the zone.
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[64];
    // strftime returns the length without the NUL, and that becomes the length of the string.
    std::string date(text, format_date(text, sizeof text, utc, date_style(languages)));
    // "%e" pads a day of one digit with a blank.
    const std::size_t pad = date.find("  ");
    // On the fifth, the US style writes "Mar  5, 2024" with two blanks, and one is taken out here.
    // The English style starts with the day, " 5 Mar 2024", and loses its leading blank on the
    // next line.
    if (pad != std::string::npos) date.erase(pad, 1);
    if (!date.empty() && date.front() == ' ') date.erase(0, 1);
    return date;
}

bool is_archive_page(std::string_view path_info) {
    return path_info == "/submissions" || path_info == "/submissions/";
}

bool is_archive_viewer(std::string_view viewers, std::string_view user) {
    // Two blanks in a row leave an empty word in the list, which would match an empty user, so
    // that one is turned away first.
    if (user.empty()) return false;
    while (!viewers.empty()) {
        const std::size_t blank = viewers.find_first_of(" \t");
        // Compares a whole word, case included: "ann" does not match "anna" or "Ann". At the last
        // word blank is npos, and substr takes all the rest.
        if (viewers.substr(0, blank) == user) return true;
        if (blank == std::string_view::npos) break;
        viewers.remove_prefix(blank + 1);
    }
    return false;
}

void answer_archive_page(Page& page, const Settings& settings, const PageRequest& request) {
    // Comes before anything is opened or read, so someone who is no viewer learns nothing about
    // the archive, not even whether it exists.
    if (!is_archive_viewer(settings.archive_viewers, request.user) || settings.archive.empty())
        return not_there(page);
    // The first form kept makes the file.
    if (!is_postgres_archive(settings.archive) &&
        ::access(std::string(settings.archive).c_str(), F_OK) != 0 && errno == ENOENT)
        return write_html(page, "200 OK", "Submissions", "",
                          "<p class=\"empty\">No submission is kept yet.</p>\n");
    std::string why;
    // Opened without leave to create it: looking at the page makes no archive.
    const Database db = open_archive(settings.archive, PAGE_WAIT_MS, false, why);
    if (!db) return trouble(page, why);
    const bool post = text::equals_ignore_case(request.method, "POST");
    // A POST is an erasure whatever its query says; the functions called further down change
    // nothing in the archive.
    if (post) return erase_page(page, db.get(), settings, request);
    if (!text::equals_ignore_case(request.method, "GET") &&
        !text::equals_ignore_case(request.method, "HEAD"))
        return write_answer(page, "405 Method Not Allowed",
                            "Allow: GET, HEAD, POST\nContent-Type: text/plain; charset=utf-8\n",
                            "Method Not Allowed\n");
    // The order decides when several parameters are given: a known export format wins over an id,
    // and an id is needed before file counts. An unknown format is passed over, and the request is
    // answered as if it had none.
    const std::string exported = parameter(request.query, "export");
    if (const std::optional<ExportFormat> format = export_format(exported))
        return export_page(page, db.get(), request.query, *format, exported);
    const std::string id = parameter(request.query, "id");
    if (id.empty()) return list_page(page, db.get(), request.query, request.languages);
    const std::string file = parameter(request.query, "file");
    if (!file.empty()) return download(page, db.get(), id, file);
    detail_page(page, db.get(), request, id);
}
