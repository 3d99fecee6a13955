// A table kept in one file of the state directory, shared by every process
// that names the directory: fixed-size slots in groups, each slot found by
// a keyed hash of what it is about, the whole file locked while a request
// reads and writes its group. Its size is fixed when it is made, however
// many addresses or tokens come; the hash key is the file's own, random,
// so that the file names no address in the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/descriptor.h"

inline constexpr std::size_t TABLE_SLOTS = 1 << 17;
inline constexpr std::size_t GROUP_SLOTS = 8;

struct Table {
    Descriptor file;  // locked while it is open
    std::uint64_t key[2] = {0, 0};
    std::size_t slot_size = 0;  // the tag's 8 bytes, then what the slot holds
    bool made = false;          // this request made the file
};

// Opens the named table of the directory, locked; make: creates it when it
// is not there. None when it is not there (and not made) or cannot be used.
std::optional<Table> open_table(std::string_view dir, std::string_view name, std::size_t slot_size,
                                bool make);

// The tag of the text in the table: never 0, the tag of an empty slot.
std::uint64_t table_tag(const Table& table, std::string_view text);

// The group a tag falls in, read and written whole: GROUP_SLOTS slots of
// slot_size bytes.
bool read_group(const Table& table, std::uint64_t tag, std::vector<unsigned char>& group);
bool write_group(const Table& table, std::uint64_t tag, const std::vector<unsigned char>& group);

// The slot of the group whose tag is tag; GROUP_SLOTS when none is.
std::size_t find_slot(const Table& table, const std::vector<unsigned char>& group,
                      std::uint64_t tag);

// A slot's tag, and its tag set.
std::uint64_t slot_tag(const Table& table, const std::vector<unsigned char>& group,
                       std::size_t slot);
void set_slot_tag(const Table& table, std::vector<unsigned char>& group, std::size_t slot,
                  std::uint64_t tag);

// Removes the directory's files named prefix + N for every N below first:
// tables whose time has passed.
void remove_tables_before(std::string_view dir, std::string_view prefix, long first);
