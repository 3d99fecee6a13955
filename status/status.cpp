/*
 * Writes a report on the spool, the state and the archive to standard output, and returns 0 when
 * nothing needs the owner, else 1. report_status loads the settings, passes one Findings through
 * report_folder and report_state, and enters the archive's result itself. Details go to the text
 * as they are found, and what is wrong goes to needs as well. Once the settings are read, that
 * list alone decides the return value, and it is printed after the details.
 */
#include "status/status.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "archive/shell.h"
#include "form/page.h"
#include "settings/check.h"
#include "settings/file.h"
#include "spool/spool.h"
#include "state/redis.h"
#include "state/store.h"
#include "webhook/payload.h"

namespace {

// A message waiting longer than this needs the owner: the flush timer
// tries every few minutes.
constexpr std::time_t OLDEST_FINE = 3600;
// How many of the messages given up are named.
constexpr std::size_t NAMED_MOST = 5;

// Each unit starts at two, so no singular is needed, and divisions round down: 119 gives 119 s,
// 120 gives 2 min, 7199 gives 119 min, 7200 gives 2 h.
std::string age(std::time_t seconds) {
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

struct Findings {
    std::string text;
    std::vector<std::string> needs;  // what needs the owner
};

// One spool (the mail's, or the webhooks' inside it): what waits, how
// long the oldest has, what was given up.
void report_folder(std::string_view what, const std::string& dir, std::time_t now,
                   Findings& found) {
    const std::vector<std::string> waiting = spooled_names(dir, SPOOL_NEW);
    const std::vector<std::string> failed = spooled_names(dir, SPOOL_FAILED);
    std::string line = std::string(what) + ": " + std::to_string(waiting.size()) + " waiting";
    if (!waiting.empty()) {
        // The first name is taken as the oldest, which holds only if spooled_names gives them
        // oldest first.
        const std::time_t oldest = now - spooled_at(waiting.front());
        line += " (the oldest " + age(oldest) + ")";
        if (oldest > OLDEST_FINE)
            found.needs.push_back(std::string(what) + ": the oldest has waited " + age(oldest));
    }
    line += ", " + std::to_string(failed.size()) + " in failed/\n";
    // Goes from the end back, newest first by the same order. With 7 names, i runs from 7 to 3 and
    // five are shown. i is unsigned and i - 1 is the index, so the loop must end before i is 0.
    for (std::size_t i = failed.size(); i > 0 && failed.size() - i < NAMED_MOST; --i)
        line += "  given up: " + rfc3339(spooled_at(failed[i - 1])) + " " + dir + "/failed/" +
                failed[i - 1] + "\n";
    if (!failed.empty())
        found.needs.push_back(std::string(what) + ": " + std::to_string(failed.size()) +
                              " in failed/");
    found.text += line;
}

void report_state(const Settings& settings, Findings& found) {
    if (settings.state.empty()) return;
    const std::string shown = state_shown(settings.state);
    // No keeper is passed, so a Redis is asked over a connection made for this one check, with at
    // most 2 s for each step.
    const bool usable = state_usable(state_store(settings));
    if (is_redis_state(settings.state)) {
        found.text += "state " + shown + (usable ? ": answers\n" : ": does not answer\n");
        if (!usable) found.needs.push_back("the state's Redis does not answer");
        return;
    }
    found.text += "state " + shown + (usable ? ": writable\n" : ": cannot be written\n");
    if (!usable) found.needs.push_back("the state directory cannot be written");
}

}  // namespace

int report_status(const char* settings_file) {
    Settings settings = settings::built_in;
    SettingLines lines{};
    // The settings point into it until the end.
    // cppcheck-suppress variableScope
    std::string storage;
    if (settings_file) {
        const std::string problem = load_settings(settings_file, storage, settings, lines);
        if (!problem.empty()) {
            write_all(1, "settings error: " + problem + "\n");
            return 1;
        }
    }
    const std::time_t now = std::time(nullptr);
    Findings found;
    found.text = std::string("settings file: ") + (settings_file ? settings_file : "none") + "\n";
    if (!settings.spool.empty()) {
        const std::string spool(settings.spool);
        report_folder("spool " + spool, spool, now, found);
        // The webhooks' spool is a folder inside the mail's, so without a spool neither is
        // reported.
        if (!settings.webhooks.empty()) report_folder("webhooks", spool + "/webhooks", now, found);
    }
    report_state(settings, found);
    std::string archive_line;
    if (!report_archive(settings, archive_line)) found.needs.push_back("the archive");
    found.text += archive_line;
    for (const std::string& need : found.needs) found.text += "needs the owner: " + need + "\n";
    if (found.needs.empty()) found.text += "all well\n";
    write_all(1, found.text);
    return found.needs.empty() ? 0 : 1;
}
