/*
 * Carries out the owner's archive verbs from the command line and supplies the archive's part of a
 * purge run and of a settings check. archive_command loads the settings, sorts the arguments into
 * Options, checks the verb, opens the archive once and hands the connection to the verb's
 * function, whose result is the exit status. purge_archive and report_archive are entry points of
 * their own: they get settings already loaded and first deal with an archive file that does not
 * exist yet. What visitors typed passes through printable before list and show print it, and
 * failures travel up as a text in why until say or the report line puts them into words.
 */
#include "archive/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/export.h"
#include "archive/store.h"
#include "form/descriptor.h"
#include "form/page.h"
#include "form/text.h"
#include "log/log.h"
#include "settings/check.h"
#include "settings/file.h"

namespace {

constexpr long SECONDS_PER_DAY = 86400;
// The owner waits longer than a visitor for the writers to pass.
constexpr long SHELL_WAIT_MS = 30000;

constexpr std::string_view USAGE =
    "usage: vestrano.cgi --archive VERB\n"
    "  list [--since DATE] [--until DATE] [--search TEXT]   newest first, one line each\n"
    "  show ID [--files DIR]                                every field, the files written out\n"
    "  export --format csv|json|ndjson [--since DATE] [--until DATE] [--search TEXT]\n"
    "  erase ADDRESS|ID                                     the forms of an address, or one\n"
    "  purge                                                the forms older than archive_days\n"
    "DATE: YYYY-MM-DD or an RFC 3339 time; ID: the Message-ID, with or without <>.\n";

// Returns the status it was given, so that a caller can print and leave in one statement. The
// status also picks the stream: 0 goes to standard output, the rest to standard error, which keeps
// failures out of a redirected listing or export.
int say(std::string_view line, int status) {
    write_all(status == 0 ? 1 : 2, "vestrano --archive: " + std::string(line) + "\n");
    return status;
}

// For mistakes in the call itself: the reason, then the whole usage, and status 2, which a script
// can tell from the 1 of a failed archive.
int wrong_call(std::string_view why) {
    write_all(2, "vestrano --archive: " + std::string(why) + "\n" + std::string(USAGE));
    return 2;
}

// What a visitor typed, safe on the owner's terminal: no control byte
// reaches it (an escape sequence could rewrite the screen).
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Made unsigned first: where char is signed, the bytes of a UTF-8 letter are negative and
        // would all count as below 0x20. As it is, bytes from 0x80 up pass unchanged, while tab
        // and newline become '?' too.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(b < 0x20 || b == 0x7F ? '?' : c);
    }
    return out;
}

// A value of many lines, its later lines indented under the first.
std::string printable_lines(std::string_view text) {
    std::string out;
    // Split at the newlines before printable sees the text, since printable would turn them into
    // '?'. The '\r' of a CRLF goes with its newline: "a\r\nb" comes out as "a", a line break, four
    // spaces and "b". A lone '\r' inside a line still becomes '?'.
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += printable(line);
        if (end == std::string_view::npos) return out;
        out += "\n    ";
        text.remove_prefix(end + 1);
    }
}

// One word per delivery, as kind=state, with a space between two; a form without deliveries gives
// an empty last column in the listing.
std::string deliveries_summary(const KeptForm& form) {
    std::string out;
    for (const KeptDelivery& delivery : form.deliveries) {
        if (!out.empty()) out.push_back(' ');
        out += delivery.kind + "=" + delivery.state;
    }
    return out;
}

// What the command line said, before it is judged. The words keep their order, so words[0] is the
// verb and words[1] its ID or address; this is why show and erase ask for exactly two words.
struct Options {
    Selection selection;
    std::string format;
    std::string files;
    std::vector<std::string> words;  // what is not an option
};

// The options of a verb; a problem, or "".
std::string read_options(int argc, char** argv, Options& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool takes = option == "--since" || option == "--until" || option == "--search" ||
                           option == "--format" || option == "--files";
        // Words and options may be mixed freely: what does not begin with "--" is kept as a word,
        // wherever it stands. The verb is not looked at here, so an option of one verb is also
        // accepted beside another.
        if (!takes) {
            if (option.substr(0, 2) == "--") return "unknown option " + std::string(option);
            options.words.emplace_back(option);
            continue;
        }
        // The value is the next argument, whatever it looks like, so a search text may itself
        // begin with "--". An option given twice keeps the later value.
        if (i + 1 == argc) return std::string(option) + " needs a value";
        const std::string_view value = argv[++i];
        if (option == "--since" || option == "--until") {
            // Only --until asks for the end of the day. "--since 2024-03-01 --until 2024-03-01"
            // therefore spans that whole day, from its midnight to the next one.
            const std::optional<std::time_t> when = archive_date(value, option == "--until");
            if (!when)
                return std::string(option) + " \"" + std::string(value) +
                       "\": YYYY-MM-DD or an RFC 3339 time";
            (option == "--since" ? options.selection.since : options.selection.until) = *when;
        }
        if (option == "--search") options.selection.search = value;
        if (option == "--format") options.format = value;
        if (option == "--files") options.files = value;
    }
    return {};
}

int list_forms(ArchiveConnection* db, const Options& options) {
    std::string why;
    const bool read = each_kept_form(
        db, options.selection,
        [](const KeptForm& form) {
            // Tabs part the columns and a newline ends the form. printable has turned those two
            // bytes into '?' in the id, the sender and the subject, so a visitor's text can't add
            // a column or a line.
            write_all(1, rfc3339(form.received) + "\t" + printable(form.id) + "\t" +
                             printable(form.from) + "\t" + printable(form.subject) + "\t" +
                             deliveries_summary(form) + "\n");
        },
        why);
    return read ? 0 : say(why, 1);
}

// A file's name in the owner's directory: never a path, never hidden.
std::string written_name(std::size_t position, std::string_view filename) {
    // The leading number, counted from 1, keeps two uploads of one name apart and stops the name
    // from beginning with a dot. With '/' replaced, "../cv.pdf" at position 0 becomes
    // "1-.._cv.pdf", a plain name inside the directory.
    std::string name = std::to_string(position + 1) + "-";
    for (const char c : filename) {
        const auto b = static_cast<unsigned char>(c);
        name.push_back(c == '/' || b < 0x20 || b == 0x7F ? '_' : c);
    }
    return name.size() > 2 + std::to_string(position + 1).size() ? name : name + "file";
}

bool write_file(const std::string& dir, std::size_t position, const KeptFile& file,
                std::string& path) {
    // Set before the file is opened, so that the caller can name the path in its message when the
    // open fails.
    path = dir + "/" + written_name(position, file.filename);
    // Never over a file that is there, nor through a link.
    const Descriptor out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out.valid() && write_all(out.fd, file.content);
}

int show_form(ArchiveConnection* db, const Options& options) {
    if (options.words.size() != 2) return wrong_call("show takes one ID");
    std::string why;
    // The contents are asked for only when there is a directory to write them to; without one, the
    // listing makes do with names, sizes and hashes.
    const bool files = !options.files.empty();
    const std::optional<KeptForm> form = kept_form(db, options.words[1], files, why);
    // An empty why here stands for an ID that no form has, as opposed to an archive that failed;
    // both end with status 1.
    if (!form) return say(why.empty() ? "no form " + printable(options.words[1]) : why, 1);
    // The whole report is gathered first and printed at the end. When a file can't be written,
    // show stops there with the error alone; the files written before it stay in the directory.
    std::string out = "id: " + printable(form->id) + "\nreceived: " + rfc3339(form->received) +
                      "\nsettings: " + printable(form->settings_file) +
                      "\nto: " + printable(form->to) + "\nfrom: " + printable(form->from) +
                      "\nsubject: " + printable(form->subject) + "\n";
    if (!form->client.empty()) out += "client: " + printable(form->client) + "\n";
    for (const auto& [name, value] : form->fields)
        out += "field " + printable(name) + ": " + printable_lines(value) + "\n";
    for (std::size_t i = 0; i < form->files.size(); ++i) {
        const KeptFile& file = form->files[i];
        out += "file " + std::to_string(i + 1) + ": " + printable(file.filename) + " (" +
               printable(file.type) + ", " + std::to_string(file.size) + " bytes, field " +
               printable(file.field) + ", sha256 " + file.sha256 + ")";
        if (files) {
            std::string path;
            if (!write_file(options.files, i, file, path))
                return say(path + ": " + std::strerror(errno), 1);
            out += " written to " + printable(path);
        }
        out += "\n";
    }
    for (const KeptDelivery& delivery : form->deliveries)
        out += "delivery " + delivery.kind + (delivery.host.empty() ? "" : " " + delivery.host) +
               ": " + delivery.state +
               (delivery.reply.empty() ? "" : " (" + printable(delivery.reply) + ")") + ", " +
               rfc3339(delivery.updated) + "\n";
    write_all(1, out);
    return 0;
}

int export_archive(ArchiveConnection* db, const Options& options) {
    // Settled before the first byte goes out, so a wrong or absent format gives the usage and no
    // output.
    const std::optional<ExportFormat> format = export_format(options.format);
    if (!format) return wrong_call("export needs --format csv, json or ndjson");
    std::string why;
    // Each piece is written as soon as it is handed over, which spares holding the export in
    // memory. A failure midway leaves the earlier pieces on standard output, and the exit status 1
    // is what tells that the export is cut short.
    const bool done = export_forms(
        db, *format, options.selection, [](std::string_view piece) { write_all(1, piece); }, why);
    return done ? 0 : say(why, 1);
}

int erase(ArchiveConnection* db, const Settings& settings, std::string_view settings_file,
          const Options& options) {
    if (options.words.size() != 2) return wrong_call("erase takes one ADDRESS or ID");
    std::string why;
    const long removed = erase_forms(db, options.words[1], why);
    // A negative count is the failure. 0 is a success: nothing matched, it is logged all the same
    // and reported as "erased 0 forms".
    if (removed < 0) return say(why, 1);
    // That an erasure was made, never of whom.
    log_archive_removal(settings, settings_file, "archive-erased", removed);
    return say("erased " + std::to_string(removed) + (removed == 1 ? " form" : " forms"), 0);
}

// 0 means that forms are kept without limit. purge, purge_archive and the messages all take the
// number from here, so that they agree on it.
long archive_days(const Settings& settings) {
    return static_cast<long>(text::whole_number(settings.archive_days, 36500));
}

long purge(ArchiveConnection* db, const Settings& settings, std::string_view settings_file,
           std::string& why) {
    const long days = archive_days(settings);
    // Without this return the cutoff below would be the present moment, and a setting that means
    // "keep all" would remove the forms received before now.
    if (days == 0) return 0;
    // The cutoff counts back in whole days of 86400 seconds: 30 days are 2592000 seconds before
    // now, not 30 midnights.
    const long removed = purge_forms(db, std::time(nullptr) - days * SECONDS_PER_DAY, why);
    // Logged only when something went, unlike an erasure: a purge that finds nothing old leaves no
    // line.
    if (removed > 0) log_archive_removal(settings, settings_file, "archive-purged", removed);
    return removed;
}

// Days from 1970-01-01 to a date of the Gregorian calendar, without the C library's time zone. The
// year is made to begin in March, so that a leap day falls at its end, and years are grouped in
// eras of 400, which have 146097 days. For 2024-03-01: era 5, year 24 of it, day 0 of the year, so
// 24 * 365 + 6 = 8766, and 730485 + 8766 - 719468 = 19783.
int days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
}

// The digits at the place, as a number; -1 when they are not all digits.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    // A text too short gives -1 as well, so archive_date can ask for a place without checking the
    // length first.
    if (text.size() < at + count) return -1;
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

std::optional<std::time_t> archive_date(std::string_view text, bool end_of_day) {
    const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2),
              day = digits_at(text, 8, 2);
    // Order matters: the digit checks come first, and a day that could be read proves at least ten
    // characters, so text[4] and text[7] exist.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || text[4] != '-' ||
        text[7] != '-')
        return std::nullopt;
    const long long days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The end of a day is the midnight after it, to go with a comparison that leaves the end
    // itself out. 2024-03-01 is day 19783: 1709251200 as a start, 1709337600 as an end.
    if (text.size() == 10)
        return static_cast<std::time_t>((days + (end_of_day ? 1 : 0)) * SECONDS_PER_DAY);
    const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2),
              second = digits_at(text, 17, 2);
    // Longer than ten characters by now, so text[10] exists; the seconds, once read, prove that 13
    // and 16 do. A second of 60 is let in for leap seconds and counts as the first of the next
    // minute.
    if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60 || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {  // a fraction of a second: passed over
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    // A time must name its zone: without "Z" or an offset such as "+02:00" the text is refused,
    // not taken as local time.
    long offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
               digits_at(zone, 1, 2) >= 0 && digits_at(zone, 4, 2) >= 0) {
        offset = (digits_at(zone, 1, 2) * 60L + digits_at(zone, 4, 2)) * 60L;
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // The offset is subtracted, as a zone ahead of UTC reaches an hour earlier:
    // 2024-03-01T01:30:00+02:00 is 1709251200 + 5400 - 7200 = 1709249400, which is 23:30 UTC of
    // the day before.
    return static_cast<std::time_t>(days * SECONDS_PER_DAY + hour * 3600L + minute * 60L + second -
                                    offset);
}

bool purge_archive(const Settings& settings, std::string_view settings_file) {
    // Nothing to do is a success, settled before the archive is opened, so a site without an
    // archive or a limit never waits for a lock here.
    if (settings.archive.empty() || archive_days(settings) == 0) return true;
    // No form kept yet: nothing to purge.
    if (!is_postgres_archive(settings.archive) &&
        ::access(std::string(settings.archive).c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    std::string why;
    const Database db = open_archive(settings.archive, SHELL_WAIT_MS, false, why);
    // One test for two failures, as both leave their reason in why: the archive did not open, or
    // the purge gave a negative count.
    if (db && purge(db.get(), settings, settings_file, why) >= 0) return true;
    say("purge: " + why, 1);
    return false;
}

bool report_archive(const Settings& settings, std::string& line) {
    if (settings.archive.empty()) return true;
    const std::string path(settings.archive);
    const bool file = !is_postgres_archive(path);
    if (file && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        // The directory is what stands before the last '/'. The floor of 1 keeps the slash of a
        // file in the root: "/forms.db" gives "/", not an empty name.
        const std::string dir = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
        // Making a file takes both the right to write in its directory and the right to pass
        // through it.
        if (::access(dir.c_str(), W_OK | X_OK) == 0) {
            line = "archive: " + path + ", not made yet: the first form kept makes it\n";
            return true;
        }
        line = "archive error: " + path + ": its directory " + dir +
               " cannot be written: " + std::strerror(errno) + "\n";
        return false;
    }
    std::string why;
    const Database db = open_archive(settings.archive, SHELL_WAIT_MS, false, why);
    // A write the archive takes back: the lock a form's write needs.
    if (db && archive_writable(db.get(), why)) {
        line = "archive: " + archive_shown(settings.archive) + ", " +
               std::to_string(count_forms(db.get())) + " forms kept, writable\n";
        return true;
    }
    line = "archive error: " + why + "\n";
    return false;
}

int archive_command(int argc, char** argv, const char* settings_file) {
    if (argc < 1) return wrong_call("which verb?");
    Settings settings = settings::built_in;
    SettingLines lines{};
    // The settings point into it until the end.
    // cppcheck-suppress variableScope
    std::string storage;
    // Without a settings file the built-in settings hold, and the log gets an empty file name.
    if (settings_file) {
        const std::string problem = load_settings(settings_file, storage, settings, lines);
        if (!problem.empty()) return say("settings error: " + problem, 1);
    }
    Options options;
    if (const std::string problem = read_options(argc, argv, options); !problem.empty())
        return wrong_call(problem);
    const std::string verb = options.words.empty() ? "" : options.words[0];
    // The verb is checked before the archive is opened, so that a typing error is answered at once
    // and does not first wait on a busy archive.
    if (verb != "list" && verb != "show" && verb != "export" && verb != "erase" && verb != "purge")
        return wrong_call("unknown verb \"" + printable(verb) + "\"");
    if (settings.archive.empty()) return say("no archive is set", 1);
    std::string why;
    const Database db = open_archive(settings.archive, SHELL_WAIT_MS, false, why);
    if (!db) return say(why, 1);
    const std::string_view file = settings_file ? settings_file : "";
    if (verb == "list") return list_forms(db.get(), options);
    if (verb == "show") return show_form(db.get(), options);
    if (verb == "export") return export_archive(db.get(), options);
    if (verb == "erase") return erase(db.get(), settings, file, options);
    // Said apart, since purge also returns 0 when no limit is set, and "purged 0 forms" would hide
    // that the purge is switched off.
    if (archive_days(settings) == 0) return say("archive_days is 0: every form is kept", 0);
    const long removed = purge(db.get(), settings, file, why);
    if (removed < 0) return say(why, 1);
    return say("purged " + std::to_string(removed) + (removed == 1 ? " form" : " forms") +
                   " older than " + std::to_string(archive_days(settings)) + " days",
               0);
}
