// A directory's entries as a walk keeps them while it stands in the directory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "storage/volume.hpp"

namespace attrbyte::program {

// Every name and alias in one buffer, 16 bytes for each entry beside it, an identity for
// directories alone, and the volume's handles where it gives them.
// A folder of 100,000 entries costs what its names take and about 2 MB more, where the volume's
// own form of an entry (two strings, flags, an identity) would cost about 12 MB.
class EntryTable {
 public:
  struct Entry {
    std::string_view name, alias;
    bool directory, link, unnamable;
    storage::Identity identity;
    std::uint64_t handle;
  };

  void add(const storage::DirectoryEntry& entry) {
    Row row{};
    row.at = names_.size();
    row.name_size = static_cast<std::uint16_t>(entry.name.size());
    row.alias_size = static_cast<std::uint16_t>(entry.alias.size());
    row.flags =
        static_cast<std::uint16_t>((entry.directory ? DIRECTORY : 0) | (entry.link ? LINK : 0) |
                                   (entry.unnamable ? UNNAMABLE : 0));
    if (entry.identity != storage::NO_IDENTITY) {
      row.identity = static_cast<std::uint32_t>(identities_.size() + 1);
      identities_.push_back(entry.identity);
    }
    names_ += entry.name;
    names_ += entry.alias;
    rows_.push_back(row);
    // Kept only by a volume that gives them, one for each entry from the first on (0 for those
    // before the first that has one).
    if (entry.handle != 0 && handles_.empty()) handles_.resize(rows_.size() - 1);
    if (entry.handle != 0 || !handles_.empty()) handles_.push_back(entry.handle);
  }

  // In name order, byte by byte (unsigned), as the walk takes them; entries of equal names in
  // the order std::sort gives them. A listing already in order, every name after the one before
  // it, is left as it is: that order is the only one.
  void sort_by_name() {
    if (!handles_.empty()) {
      for (std::size_t i = 0; i < rows_.size(); ++i)
        rows_[i].listed = i;
    }
    const auto before = [&](const Row& a, const Row& b) {
      const std::uint64_t ka = key_of(a), kb = key_of(b);
      if (ka != kb) return ka < kb;
      // The first 8 bytes of two such names are the same: the rest tells.
      if (a.name_size >= 8 && b.name_size >= 8) return name_of(a).substr(8) < name_of(b).substr(8);
      return name_of(a) < name_of(b);
    };
    const auto after = std::adjacent_find(
        rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return !before(a, b); });
    if (after == rows_.end()) return;
    std::sort(rows_.begin(), rows_.end(), before);
  }

  std::size_t size() const { return rows_.size(); }
  Entry operator[](std::size_t i) const {
    const Row& row = rows_[i];
    return {name_of(row),
            std::string_view(names_).substr(row.at + row.name_size, row.alias_size),
            (row.flags & DIRECTORY) != 0,
            (row.flags & LINK) != 0,
            (row.flags & UNNAMABLE) != 0,
            row.identity == 0 ? storage::NO_IDENTITY : identities_[row.identity - 1],
            handles_.empty() ? 0 : handles_[row.listed]};
  }

 private:
  static constexpr std::uint8_t DIRECTORY = 1, LINK = 2, UNNAMABLE = 4;
  struct Row {
    std::uint64_t at : 38;  // where the name begins in names_, its alias after it
    std::uint64_t flags : 3;
    std::uint64_t listed : 23;  // its place in the listing: its index in handles_
    std::uint32_t identity;     // 1 + its index in identities_, 0 for none
    std::uint16_t name_size;
    std::uint16_t alias_size;
  };
  static_assert(sizeof(Row) == 16);
  std::string_view name_of(const Row& row) const { return {names_.data() + row.at, row.name_size}; }

  // The name's first 8 bytes as one big-endian number, 00h where the name is shorter. Of two
  // names whose keys differ, the one of the lower key comes first (a shorter name padded with
  // 00h is a prefix of the other there, or smaller at the first byte that differs); equal keys
  // leave it to the whole names. Read from the buffer whole where 8 bytes are left in it.
  std::uint64_t key_of(const Row& row) const {
    const auto* at = reinterpret_cast<const unsigned char*>(names_.data() + row.at);
    std::uint64_t key = 0;
    if (row.at + 8 <= names_.size()) {
      std::memcpy(&key, at, 8);
      if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
      if (row.name_size < 8)
        key &= row.name_size == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * row.name_size);
      return key;
    }
    for (int i = 0; i < 8; ++i)
      key = key << 8 | (i < row.name_size ? at[i] : 0);
    return key;
  }

  std::string names_;
  std::vector<Row> rows_;
  std::vector<storage::Identity> identities_;
  std::vector<std::uint64_t> handles_;
};

}  // namespace attrbyte::program
