/*
 * Stores each entry as two files of one name, the content in new/ or failed/ and a key-value
 * envelope in envelope/. spool_entry writes both by way of tmp/; a delivery attempt then lists the
 * names, holds one with hold_spooled, reads the pair, and ends by removing it, moving it to
 * failed/ or rewriting its envelope. The directory is the only shared state, so processes meet
 * through renames and the flock on the content file. The functions that rewrite, remove or move
 * take no lock themselves: the caller keeps the held descriptor open until they are done.
 */
#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <utility>

#include "form/descriptor.h"
#include "form/page.h"
#include "form/text.h"
#include "mail/message.h"

namespace {

// maildir(5): the time, its microseconds, the process, random bits and the
// host, with '/' and ':' of the host written as octal escapes.
std::string unique_name() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::uint64_t random = 0;
    // Without random bits the name still rests on time, process and host, so spooling goes on.
    if (::getentropy(&random, sizeof random) != 0) random = 0;
    char host[HOST_NAME_MAX + 1] = "localhost";
    // The last byte is left out of the size and was zeroed by the initializer, so a host name cut
    // short still ends in a null.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // Gives names such as "1000.M52P47R", then the hex digits and the host. The microseconds are
    // not padded with zeros, so plain text order is not time order; spooled_names compares the
    // numbers instead.
    std::string name = std::to_string(static_cast<long long>(now.tv_sec)) + ".M" +
                       std::to_string(static_cast<long>(now.tv_usec)) + "P" +
                       std::to_string(static_cast<long>(::getpid())) + "R";
    static constexpr char HEX[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(HEX[(random >> shift) & 0xF]);
    name.push_back('.');
    for (const char* c = host; *c; ++c) {
        // A '/' would split the path once the name is joined to a folder, and a ':' begins the
        // flags part of a Maildir name.
        if (*c == '/')
            name += "\\057";
        else if (*c == ':')
            name += "\\072";
        else
            name.push_back(*c);
    }
    return name;
}

std::string path_of(std::string_view dir, std::string_view folder, std::string_view name = {}) {
    std::string path(dir);
    path.append("/").append(folder);
    if (!name.empty()) path.append("/").append(name);
    return path;
}

// An existing path of any kind passes, since mkdir reports EEXIST for a plain file too. Parents
// are not created, so the spool's own directory must already be there.
bool ensure_folder(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes the bytes to a new file in tmp/, flushes them to the disk and
// renames it to target.
bool write_through_tmp(std::string_view dir, const std::string& name, std::string_view bytes,
                       const std::string& target) {
    // tmp/ sits beside the target folders because rename cannot cross file systems; within one it
    // replaces the target in a single step.
    const std::string tmp = path_of(dir, "tmp", name);
    bool good = false;
    {
        // O_EXCL fails on a name that exists already, and the early return skips the unlink below,
        // so another writer's file stays untouched.
        const Descriptor file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.valid()) return false;
        // The sync comes before the rename, so that the target name does not appear ahead of bytes
        // a crash could still lose.
        good = write_all(file.fd, bytes) && ::fsync(file.fd) == 0;
    }
    if (good && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// The folder's directory flushed too, so that a rename survives a crash.
void sync_folder(const std::string& path) {
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) static_cast<void>(::fsync(folder.fd));
}

// A folder that cannot be opened counts as empty, so the limit in spool_entry lets the entry
// through and the write itself decides.
std::size_t count_in(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return 0;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(d))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Replaces out. After a read error it may hold the part read so far, so its content counts only
// when the result is true.
bool read_whole(const std::string& path, std::string& out) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    out.clear();
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace

// A value runs to the end of its line, so a line break inside one would read back as another key.
// An empty server still leaves "server " with its blank, without which each_envelope_line would
// pass the line over.
std::string envelope_text(const SpoolEnvelope& envelope) {
    std::string text =
        "server " + clean(envelope.server) + "\nfrom " + clean(envelope.sender) + "\n";
    for (std::size_t i = 0; i < envelope.recipients.size(); ++i)
        text.append(i == 0 ? "to " : "also ").append(clean(envelope.recipients[i])).append("\n");
    return text + "helo " + clean(envelope.requester) + "\nattempts " +
           std::to_string(envelope.attempts) + "\nfirst " +
           std::to_string(static_cast<long long>(envelope.first)) + "\nlast " +
           std::to_string(static_cast<long long>(envelope.last)) + "\n";
}

std::optional<SpoolEnvelope> envelope_of(std::string_view text) {
    SpoolEnvelope envelope;
    bool from = false, to = false;
    each_envelope_line(text, [&](std::string_view key, std::string_view line_value) {
        const std::string value(line_value);
        if (key == "server") envelope.server = value;
        if (key == "from") {
            from = true;
            envelope.sender = value;
        }
        if (key == "to") {
            to = true;
            // Put in front, so that the "to" address comes first even when "also" lines precede
            // it.
            envelope.recipients.insert(envelope.recipients.begin(), value);
        }
        if (key == "also") envelope.recipients.push_back(value);
        if (key == "helo") envelope.requester = value;
        if (key == "attempts") envelope.attempts = text::leading_number(value, 10);
        if (key == "first") envelope.first = text::leading_number(value, 10);
        if (key == "last") envelope.last = text::leading_number(value, 10);
    });
    // The presence of the two lines is tested, not their values, so an empty sender is accepted.
    if (!from || !to) return std::nullopt;
    return envelope;
}

std::optional<std::string> spool_entry(std::string_view dir, std::string_view folder,
                                       std::size_t most, std::string_view envelope,
                                       std::string_view content) {
    static constexpr std::string_view FOLDERS[] = {"tmp", "new", "failed", "envelope"};
    if (!std::all_of(std::begin(FOLDERS), std::end(FOLDERS),
                     [dir](std::string_view sub) { return ensure_folder(path_of(dir, sub)); }))
        return std::nullopt;
    // The limit applies to new/ alone: with most at 100, a count of 99 lets the entry in and 100
    // turns it away.
    if (folder == SPOOL_NEW && count_in(path_of(dir, SPOOL_NEW)) >= most) return std::nullopt;
    const std::string name = unique_name();
    // The envelope first: a message in new/ always has one.
    if (!write_through_tmp(dir, name, envelope, path_of(dir, "envelope", name)))
        return std::nullopt;
    if (!write_through_tmp(dir, name, content, path_of(dir, folder, name))) {
        ::unlink(path_of(dir, "envelope", name).c_str());
        return std::nullopt;
    }
    sync_folder(path_of(dir, folder));
    return name;
}

std::optional<std::string> spool_message(std::string_view dir, std::string_view folder,
                                         std::size_t most, const SpoolEnvelope& envelope,
                                         std::string_view message) {
    return spool_entry(dir, folder, most, envelope_text(envelope), message);
}

std::time_t spooled_at(const std::string& name) {
    return static_cast<std::time_t>(text::leading_number(name, 10));
}

std::vector<std::string> spooled_names(std::string_view dir, std::string_view folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path_of(dir, folder).c_str());
    if (!d) return names;
    while (const dirent* entry = ::readdir(d))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(d);
    // Names begin with their second and its microsecond: the oldest first.
    const auto when = [](const std::string& name) {
        // "1000.M52P47" gives the pair (1000, 52), and a name without ".M" counts as microsecond
        // 0. Thus 1000.M9 sorts before 1000.M10, which text order would reverse; equal pairs fall
        // back on the whole name.
        const std::size_t m = name.find(".M");
        return std::make_pair(
            text::leading_number(name, 10),
            m == std::string::npos ? 0 : text::leading_number(name.substr(m + 2), 10));
    };
    std::sort(names.begin(), names.end(), [&when](const std::string& a, const std::string& b) {
        return std::make_pair(when(a), a) < std::make_pair(when(b), b);
    });
    return names;
}

Descriptor hold_spooled(std::string_view dir, const std::string& name) {
    Descriptor held(::open(path_of(dir, SPOOL_NEW, name).c_str(), O_RDONLY | O_CLOEXEC));
    // LOCK_NB gives up at once instead of waiting for the other attempt. The lock belongs to the
    // open file, not its name, so it also outlasts a rename to failed/.
    if (!held.valid() || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) return Descriptor{};
    // Delivered and removed between the open and the lock.
    struct stat st {};
    // A link count of 0 means the name was unlinked. An entry moved to failed/ in that gap still
    // has a link and passes; read_entry then does not find it in new/.
    if (::fstat(held.fd, &st) != 0 || st.st_nlink == 0) return Descriptor{};
    return held;
}

bool read_entry(std::string_view dir, const std::string& name, std::string& content,
                std::string& envelope) {
    return read_whole(path_of(dir, SPOOL_NEW, name), content) &&
           read_whole(path_of(dir, "envelope", name), envelope);
}

// The envelope is assigned only after it has parsed, while message may already be overwritten when
// the result is false.
bool read_spooled(std::string_view dir, const std::string& name, std::string& message,
                  SpoolEnvelope& envelope) {
    std::string text;
    if (!read_entry(dir, name, message, text)) return false;
    const std::optional<SpoolEnvelope> read = envelope_of(text);
    if (!read) return false;
    envelope = *read;
    return true;
}

bool rewrite_entry_envelope(std::string_view dir, const std::string& name,
                            std::string_view envelope) {
    // The suffix keeps this temporary file apart from the entry's own name in tmp/. A failed write
    // leaves the old envelope in place.
    return write_through_tmp(dir, name + ".envelope", envelope, path_of(dir, "envelope", name));
}

bool rewrite_envelope(std::string_view dir, const std::string& name,
                      const SpoolEnvelope& envelope) {
    return rewrite_entry_envelope(dir, name, envelope_text(envelope));
}

// The content goes first: a crash between the two steps leaves a stray envelope, which is not
// listed in new/, rather than a message without one.
void remove_spooled(std::string_view dir, const std::string& name) {
    ::unlink(path_of(dir, SPOOL_NEW, name).c_str());
    ::unlink(path_of(dir, "envelope", name).c_str());
    sync_folder(path_of(dir, SPOOL_NEW));
}

// Only the content moves. The envelope stays in envelope/ under the same name, so the addresses
// and the count of attempts remain for the owner.
bool fail_spooled(std::string_view dir, const std::string& name) {
    const bool moved = ::rename(path_of(dir, SPOOL_NEW, name).c_str(),
                                path_of(dir, SPOOL_FAILED, name).c_str()) == 0;
    sync_folder(path_of(dir, SPOOL_FAILED));
    return moved;
}
