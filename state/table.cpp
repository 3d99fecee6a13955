/*
 * Keeps a hash table in a file that several processes change in turn. open_table finds or makes
 * the file and takes an exclusive lock, held while the descriptor in Table is open. table_tag
 * turns a text into a tag with the file's own key, and the tag picks the group. A caller then
 * reads that group into memory, looks for a slot and changes it there, and writes the group back,
 * all under the one lock, so that no other caller's change falls between.
 */
#include "state/table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "form/text.h"

namespace {

// Slots begin here, though magic and key fill only the first 24 bytes. A change to this, to
// TABLE_SLOTS or to a slot size alters the expected file size, and read_header then turns older
// files down.
constexpr std::size_t HEADER_SIZE = 4096;
constexpr char MAGIC[8] = {'V', 'E', 'S', 'T', 'A', 'B', '0', '1'};

std::uint64_t rotate(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(std::uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotate(v[1], 13) ^ v[0];
    v[0] = rotate(v[0], 32);
    v[2] += v[3];
    v[3] = rotate(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotate(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotate(v[1], 17) ^ v[2];
    v[2] = rotate(v[2], 32);
}

// SipHash-2-4 (Aumasson and Bernstein): a keyed hash that one who does not
// know the key cannot aim at a slot with.
std::uint64_t siphash(const std::uint64_t key[2], std::string_view text) {
    std::uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                          key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const std::size_t whole = text.size() / 8 * 8;
    const auto word = [&text](std::size_t at, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
        return m;
    };
    const auto absorb = [&v](std::uint64_t m) {
        v[3] ^= m;
        sip_round(v);
        sip_round(v);
        v[0] ^= m;
    };
    for (std::size_t at = 0; at < whole; at += 8) absorb(word(at, 8));
    // Absorbed even when nothing is left over. At most 7 bytes remain, so the top byte is free for
    // the length: a text of 20 bytes gives two whole words, then its last 4 bytes with 20 on top.
    absorb(word(whole, text.size() - whole) | (static_cast<std::uint64_t>(text.size()) << 56));
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

bool random_key(std::uint64_t key[2]) {
    return ::getrandom(key, 16, 0) == 16;
}

off_t group_offset(const Table& table, std::uint64_t tag) {
    // There are 131072 / 8 = 16384 groups. Tag 16387 falls in group 3, whose first slot is 24;
    // with slots of 8 bytes that is offset 4096 + 192 = 4288.
    const std::size_t group = (tag % (TABLE_SLOTS / GROUP_SLOTS)) * GROUP_SLOTS;
    return static_cast<off_t>(HEADER_SIZE + group * table.slot_size);
}

// A new file's header: the magic and the key; its slots all empty (a
// sparse file, so its size costs no disk until slots are used).
bool start_table(Table& table) {
    char header[sizeof MAGIC + 16];
    if (!random_key(table.key)) return false;
    std::memcpy(header, MAGIC, sizeof MAGIC);
    std::memcpy(header + sizeof MAGIC, table.key, 16);
    // ftruncate fills the new length with zero bytes, and a zero tag marks an empty slot, so no
    // slot needs writing.
    const off_t size = static_cast<off_t>(HEADER_SIZE + TABLE_SLOTS * table.slot_size);
    return ::pwrite(table.file.fd, header, sizeof header, 0) ==
               static_cast<ssize_t>(sizeof header) &&
           ::ftruncate(table.file.fd, size) == 0;
}

bool read_header(Table& table) {
    char header[sizeof MAGIC + 16];
    struct stat st {};
    if (::pread(table.file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, MAGIC, sizeof MAGIC) != 0 || ::fstat(table.file.fd, &st) != 0 ||
        st.st_size != static_cast<off_t>(HEADER_SIZE + TABLE_SLOTS * table.slot_size))
        return false;
    std::memcpy(table.key, header + sizeof MAGIC, 16);
    return true;
}

// Nor is a directory that others may write: they could plant one.
bool directory_fit(std::string_view dir) {
    struct stat st {};
    return ::stat(std::string(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

std::optional<Table> open_table(std::string_view dir, std::string_view name, std::size_t slot_size,
                                bool make) {
    const std::string path = std::string(dir) + "/" + std::string(name);
    Table table;
    table.slot_size = slot_size;
    if (!directory_fit(dir)) return std::nullopt;
    table.file = Descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!table.file.valid() && errno == ENOENT && make) {
        // Made under a name of its own, then linked in whole: another
        // process sees no table or a table with its key, never half of one.
        const std::string fresh = path + ".new." + std::to_string(::getpid());
        static_cast<void>(::unlink(fresh.c_str()));  // one a crashed run left
        Descriptor made(
            ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!made.valid()) return std::nullopt;
        table.file = std::move(made);
        const bool started = start_table(table);
        // link fails when the name is taken, where a rename would replace a table another process
        // has just made. The open descriptor stays good after the temporary name is removed.
        const bool linked = started && ::link(fresh.c_str(), path.c_str()) == 0;
        ::unlink(fresh.c_str());
        if (linked) {
            table.made = true;
        } else if (!started || errno != EEXIST) {
            return std::nullopt;
        } else {
            // Another process linked its table first. made stays false, so read_header below
            // replaces the key drawn for the discarded file with the one in use.
            table.file = Descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        }
    }
    // The lock waits for as long as another holder keeps the file open. It belongs to this open of
    // the file, so a process that opened the same table twice at once would wait on itself.
    if (!table.file.valid() || !private_file(table.file.fd) || ::flock(table.file.fd, LOCK_EX) != 0)
        return std::nullopt;
    if (!table.made && !read_header(table)) return std::nullopt;
    return table;
}

std::uint64_t table_tag(const Table& table, std::string_view text) {
    const std::uint64_t tag = siphash(table.key, text);
    return tag == 0 ? 1 : tag;
}

bool read_group(const Table& table, std::uint64_t tag, std::vector<unsigned char>& group) {
    group.assign(GROUP_SLOTS * table.slot_size, 0);
    return ::pread(table.file.fd, group.data(), group.size(), group_offset(table, tag)) ==
           static_cast<ssize_t>(group.size());
}

// Puts back all eight slots, so the group must be the one read_group gave for the same tag under
// the same lock; an older copy would undo what others wrote.
bool write_group(const Table& table, std::uint64_t tag, const std::vector<unsigned char>& group) {
    return ::pwrite(table.file.fd, group.data(), group.size(), group_offset(table, tag)) ==
           static_cast<ssize_t>(group.size());
}

std::uint64_t slot_tag(const Table& table, const std::vector<unsigned char>& group,
                       std::size_t slot) {
    std::uint64_t tag = 0;
    std::memcpy(&tag, group.data() + slot * table.slot_size, sizeof tag);
    return tag;
}

void set_slot_tag(const Table& table, std::vector<unsigned char>& group, std::size_t slot,
                  std::uint64_t tag) {
    std::memcpy(group.data() + slot * table.slot_size, &tag, sizeof tag);
}

// Searching for tag 0 gives the first empty slot, as use_once does before it adds a tag.
std::size_t find_slot(const Table& table, const std::vector<unsigned char>& group,
                      std::uint64_t tag) {
    for (std::size_t slot = 0; slot < GROUP_SLOTS; ++slot)
        if (slot_tag(table, group, slot) == tag) return slot;
    return GROUP_SLOTS;
}

void remove_tables_before(std::string_view dir, std::string_view prefix, long first) {
    const std::string path(dir);
    DIR* listing = ::opendir(path.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view number = name.substr(prefix.size());
        // Only digits may follow the prefix. With prefix "used." and first 100, used.99 is removed
        // while used.100 and used.99.new.412 stay.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        if (text::leading_number(number, 10) < first)
            ::unlink((path + "/" + entry->d_name).c_str());
    }
    ::closedir(listing);
}
