#include "storage/exfat/exfat_volume.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>

#include "storage/device/little_endian.hpp"
#include "storage/names.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint64_t ENTRY_SIZE = 32;
constexpr std::uint8_t TYPE_END = 0x00;
constexpr std::uint8_t TYPE_UP_CASE = 0x82;
constexpr std::uint8_t TYPE_FILE = 0x85;
constexpr std::uint8_t TYPE_STREAM = 0xC0;
constexpr std::uint8_t TYPE_NAME = 0xC1;
constexpr std::uint8_t NO_FAT_CHAIN = 0x02;
constexpr std::uint16_t ATTR_DIRECTORY = 0x10;
constexpr std::uint32_t FAT_BAD = 0xFFFFFFF7;
constexpr std::uint32_t FAT_END = 0xFFFFFFFF;
constexpr std::uint64_t NAME_UNITS_PER_ENTRY = 15;
// The largest directory the format allows: 8388608 entries.
constexpr std::uint64_t MAX_DIRECTORY_BYTES = std::uint64_t{256} << 20;
// An up-case table maps at most the 65536 UTF-16 units; compressed it is shorter.
constexpr std::uint64_t MAX_UP_CASE_BYTES = std::uint64_t{65536} * 2;

// A directory is told by its first cluster, the root too: a subdirectory whose entry names the
// root's first cluster is the root again. A directory without a cluster of the
// volume holds nothing (first cluster 0, an empty one) or cannot be read (damage): it leads
// nowhere, so it is told by where its File entry lies, which no other directory shares.
constexpr std::uint64_t CLUSTER_TAG = 2;
constexpr std::uint64_t ENTRY_TAG = 3;

Identity directory_identity(const ExfatShape& v, std::uint32_t first_cluster,
                            std::uint64_t offset) {
  if (v.valid_cluster(first_cluster)) return {CLUSTER_TAG, first_cluster};
  return {ENTRY_TAG, offset};
}

// A volume that this program found mounted is refused before this with the mount's own reason;
// the flag alone cannot tell a mount elsewhere (another machine, a virtual one) from a crash.
constexpr char DIRTY_REASON[] =
    "the volume is marked in use (mounted elsewhere, or not cleanly unmounted): if no system has "
    "it mounted, check it with fsck.exfat first";

// Reads FAT entries through a one-sector cache: a chain's entries mostly share sectors.
class FatReader {
 public:
  FatReader(ImageDevice& device, const ExfatShape& v)
      : device_(device), v_(v), sector_(v.sector_bytes()) {}

  // The entry of `cluster`, which must be valid; false when the read fails, with the reason in
  // failure().
  bool entry(std::uint32_t cluster, std::uint32_t& out) {
    const std::uint64_t at = std::uint64_t{cluster} * 4;
    const std::uint64_t sector = at >> v_.sector_shift;
    if (sector != cached_) {
      failure_ = v_.readable.read(device_, v_.fat_offset + (sector << v_.sector_shift), sector_);
      if (failure_.failed()) return false;
      cached_ = sector;
    }
    out = le32(&sector_[at & (v_.sector_bytes() - 1)]);
    return true;
  }
  const Status& failure() const { return failure_; }

 private:
  ImageDevice& device_;
  const ExfatShape& v_;
  std::vector<std::uint8_t> sector_;
  std::uint64_t cached_ = std::numeric_limits<std::uint64_t>::max();
  Status failure_;
};

// The clusters of one allocation, in order: contiguous from its first cluster (NoFatChain), or
// through the FAT. `length` bytes of it are wanted; `to_end` (the root directory) instead follows
// the chain to its end, at most `length` bytes. Every cluster lies inside the volume, a chain may
// neither loop nor run into a free, reserved or bad cluster, and it may not end short of `length`.
class ClusterRun {
 public:
  ClusterRun(const ExfatShape& v, FatReader& fat, std::uint32_t first, std::uint64_t length,
             bool contiguous, bool to_end, std::string what)
      : v_(v),
        fat_(fat),
        next_(first),
        tortoise_(first),
        wanted_((length + v.cluster_bytes() - 1) >> v.cluster_shift),
        contiguous_(contiguous),
        to_end_(to_end),
        what_(std::move(what)) {}

  // The next cluster in `cluster`; false at the end of the run, with `status` failed on damage.
  bool next(std::uint32_t& cluster, Status& status) {
    if (taken_ == wanted_) {
      if (to_end_ && !ended_) status = damaged_volume(what_ + " is longer than 256 MiB");
      return false;
    }
    if (ended_) {
      if (!to_end_) status = damaged_volume("the chain of " + what_ + " ends before its length");
      return false;
    }
    if (contiguous_) {
      if (!v_.valid_cluster(std::uint64_t{next_} + wanted_ - 1) || !v_.valid_cluster(next_)) {
        status = damaged_volume(what_ + " runs outside the volume");
        return false;
      }
      cluster = next_++;
      ++taken_;
      return true;
    }
    if (!v_.valid_cluster(next_)) {
      status = damaged_volume("the chain of " + what_ + " leads to cluster " +
                              std::to_string(next_) + ", outside the volume");
      return false;
    }
    cluster = next_;
    ++taken_;
    std::uint32_t after = 0;
    if (!fat_.entry(cluster, after)) {
      status = fat_.failure();
      return false;
    }
    if (after == FAT_END) {
      ended_ = true;
    } else if (after == FAT_BAD || after < 2) {
      status = damaged_volume("the chain of " + what_ + " runs into cluster " +
                              std::to_string(cluster) + ", marked " +
                              (after == FAT_BAD ? "bad"
                               : after == 0     ? "free"
                                                : "reserved"));
      return false;
    } else if (after == tortoise_) {
      status = damaged_volume("the chain of " + what_ + " loops");
      return false;
    }
    // Brent's cycle detection: a loop is found within a few times its length, without memory.
    if (power_ == steps_) {
      tortoise_ = after;
      power_ *= 2;
      steps_ = 0;
    }
    ++steps_;
    next_ = after;
    return true;
  }

 private:
  const ExfatShape& v_;
  FatReader& fat_;
  std::uint32_t next_;
  std::uint32_t tortoise_;
  std::uint64_t power_ = 1, steps_ = 1;
  std::uint64_t wanted_;
  std::uint64_t taken_ = 0;
  bool contiguous_;
  bool to_end_;
  bool ended_ = false;
  std::string what_;
};

// The component's UTF-16 units, each code point code_points() reads from it (a surrogate too)
// taken as it is; nullopt when it is not UTF-8.
std::optional<std::u16string> utf16_of(std::string_view text) {
  const auto points = code_points(text);
  if (!points) return std::nullopt;
  return utf16_units(*points);
}

using Listing = ExfatFileSystem::Listing;

// What a listing keeps of the set whose File entry is `file`, entry number `slot`, and whose
// Stream Extension is `stream`; its name's place is the caller's.
Listing::Item item_of(const std::uint8_t* file, const std::uint8_t* stream, std::uint32_t slot) {
  Listing::Item item;
  item.slot = slot;
  item.secondary_count = file[1];
  item.checksum = le16(&file[2]);
  item.attributes = le16(&file[4]);
  item.contiguous = (stream[1] & NO_FAT_CHAIN) != 0;
  item.first_cluster = le32(&stream[20]);
  item.data_length = le64(&stream[24]);
  item.name_length = stream[3];
  return item;
}

// Gathers entry sets from a directory's entries, one entry at a time in directory order.
class SetCollector {
 public:
  SetCollector(Listing& out, std::string directory) : out_(out), directory_(std::move(directory)) {}

  // Takes entry number `slot`, at `offset`; false once the directory has ended (00h), with
  // `status` failed when the entry breaks a set.
  bool take(const std::uint8_t* e, std::uint32_t slot, std::uint64_t offset, Status& status) {
    if (remaining_ != 0) {
      if ((e[0] & 0xC0) != 0xC0) {  // not an in-use secondary entry
        status = damaged_volume("an entry set in " + directory_ + " is cut short");
        return false;
      }
      pending_.insert(pending_.end(), e, e + ENTRY_SIZE);
      if (--remaining_ == 0) status = finish();
      return !status.failed();
    }
    if (e[0] == TYPE_END) return false;
    if (e[0] == TYPE_UP_CASE && !up_case) up_case.emplace(e, e + ENTRY_SIZE);
    if (e[0] != TYPE_FILE) return true;  // deleted, or another kind: a secondary on its own too
    remaining_ = e[1];
    if (remaining_ < 2) {
      status = damaged_volume("a file entry set in " + directory_ + " without its name");
      return false;
    }
    pending_.assign(e, e + ENTRY_SIZE);
    slot_ = slot;
    offset_ = offset;
    return true;
  }

  // The directory's entries have run out: a set still open runs past its end.
  Status end() const {
    if (remaining_ != 0) return damaged_volume("an entry set runs past the end of " + directory_);
    return Status::ok();
  }

  std::optional<std::vector<std::uint8_t>> up_case;  // the first 82h entry seen

 private:
  Status finish() {
    const std::uint8_t* b = pending_.data();
    if (le16(&b[2]) != exfat_set_checksum(b, pending_.size()))
      return damaged_volume("the entry set at byte " + std::to_string(offset_) + " in " +
                            directory_ + " fails its checksum");
    const std::uint8_t* stream = b + ENTRY_SIZE;
    if (stream[0] != TYPE_STREAM)
      return damaged_volume("a file entry in " + directory_ + " without its stream extension");
    const std::size_t length = stream[3];
    const std::size_t name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    const std::size_t entries = pending_.size() / ENTRY_SIZE;
    if (length == 0 || name_entries + 2 > entries)
      return damaged_volume("a file entry set in " + directory_ + " without room for its name");
    Listing::Item item = item_of(b, stream, slot_);
    item.name_at = static_cast<std::uint32_t>(out_.names.size());
    out_.names.resize(item.name_at + length);
    char16_t* units = &out_.names[item.name_at];
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint8_t* name = b + ENTRY_SIZE * (2 + k / NAME_UNITS_PER_ENTRY);
      if (name[0] != TYPE_NAME) {
        out_.names.resize(item.name_at);
        return damaged_volume("a file entry set in " + directory_ + " with a missing name entry");
      }
      units[k] = static_cast<char16_t>(le16(&name[2 + 2 * (k % NAME_UNITS_PER_ENTRY)]));
    }
    out_.items.push_back(item);
    return Status::ok();
  }

  Listing& out_;
  std::string directory_;
  std::vector<std::uint8_t> pending_;  // the set's bytes so far
  std::uint32_t slot_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t remaining_ = 0;
};

// The clusters of a directory's chain, sorted, each with its place in the chain.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_clusters(
    const std::vector<std::uint32_t>& chain) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
  clusters.reserve(chain.size());
  for (std::uint32_t i = 0; i < chain.size(); ++i)
    clusters.emplace_back(chain[i], i);
  std::sort(clusters.begin(), clusters.end());
  return clusters;
}

}  // namespace

namespace {

// One byte's step of a set's checksum.
std::uint16_t set_checksum_step(std::uint16_t sum, std::uint8_t byte) {
  return static_cast<std::uint16_t>(std::rotr(sum, 1) + byte);
}

}  // namespace

std::uint16_t exfat_set_checksum(const std::uint8_t* set, std::size_t size) {
  std::uint16_t sum = 0;
  auto add = [&](std::size_t i) { sum = set_checksum_step(sum, set[i]); };
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 2); ++i)
    add(i);
  std::size_t i = 4;               // bytes 2 and 3 are the checksum itself
  for (; i + 4 <= size; i += 4) {  // four at a time: a set is whole entries of 32 bytes
    add(i);
    add(i + 1);
    add(i + 2);
    add(i + 3);
  }
  for (; i < size; ++i)
    add(i);
  return sum;
}

namespace {

// The checksum of `set` as read, and the one it has with `attributes` in its bytes 4 and 5, in
// one pass over it.
std::pair<std::uint16_t, std::uint16_t> set_checksums(const std::vector<std::uint8_t>& set,
                                                      std::uint16_t attributes) {
  std::uint16_t read = 0, changed = 0;
  auto add = [](std::uint16_t& sum, std::uint8_t byte) { sum = set_checksum_step(sum, byte); };
  // A set is 3 entries of 32 bytes at least; bytes 2 and 3 are the checksum itself.
  for (const std::size_t i : {0, 1, 4, 5})
    add(read, set[i]);
  for (const std::uint8_t byte : {set[0], set[1], static_cast<std::uint8_t>(attributes),
                                  static_cast<std::uint8_t>(attributes >> 8)})
    add(changed, byte);
  const std::uint8_t* bytes = set.data();
  std::size_t i = 6;
  for (; i + 2 <= set.size(); i += 2) {  // the two sums side by side, two bytes at a time
    add(read, bytes[i]);
    add(changed, bytes[i]);
    add(read, bytes[i + 1]);
    add(changed, bytes[i + 1]);
  }
  for (; i < set.size(); ++i) {
    add(read, bytes[i]);
    add(changed, bytes[i]);
  }
  return {read, changed};
}

}  // namespace

std::uint32_t exfat_table_checksum(const std::uint8_t* table, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i)
    sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + table[i];
  return sum;
}

ExfatFileSystem::DirectoryKey ExfatFileSystem::root_key() const {
  DirectoryKey root;
  root.first_cluster = shape_.root_cluster;
  root.name = "the root directory";
  return root;
}

Status ExfatFileSystem::read_sets(const DirectoryKey& key, Listing& read,
                                  const std::function<void()>& taken) {
  FatReader fat(device_, shape_);
  const std::string what = key.root ? key.name : "directory " + key.name;
  SetCollector sets(read, what);
  if (!key.root && key.data_length > MAX_DIRECTORY_BYTES)
    return damaged_volume(what + " is longer than 256 MiB");
  if (!key.root && key.data_length % ENTRY_SIZE != 0)
    return damaged_volume(what + " ends inside an entry");
  ClusterRun run(shape_, fat, key.first_cluster, key.root ? MAX_DIRECTORY_BYTES : key.data_length,
                 key.contiguous, key.root, what);
  std::vector<std::uint8_t> sector(shape_.sector_bytes());
  std::uint64_t left = key.root ? MAX_DIRECTORY_BYTES : key.data_length;
  bool open = true;
  Status status = Status::ok();
  std::uint32_t slot = 0;  // at most 8388608 entries
  for (std::uint32_t cluster = 0; open && run.next(cluster, status);) {
    read.chain.push_back(cluster);
    const std::uint64_t start = shape_.cluster_offset(cluster);
    for (std::uint64_t at = 0; open && at < shape_.cluster_bytes() && left != 0;
         at += sector.size()) {
      status = sectors_.read(start + at, sector);
      if (status.failed()) return status;
      for (std::uint64_t e = 0; open && e < sector.size() && left != 0; e += ENTRY_SIZE) {
        left -= ENTRY_SIZE;
        const std::size_t had = read.items.size();
        open = sets.take(&sector[e], slot++, start + at + e, status);
        if (taken && read.items.size() != had) taken();
      }
    }
  }
  if (status.failed()) return status;
  // A directory without its 00h entry ends with its last cluster (or its length).
  if (open) status = sets.end();
  if (status.failed()) return status;

  if (key.root && up_case_.empty()) {
    if (!sets.up_case) return damaged_volume("the root directory holds no up-case table");
    if (Status s = load_up_case(sets.up_case->data()); s.failed()) return s;
  }
  read.clusters = sorted_clusters(read.chain);
  return Status::ok();
}

const Listing* ExfatFileSystem::listing(const DirectoryKey& key, Status& status) {
  for (auto it = listings_.begin(); it != listings_.end(); ++it) {
    if (it->first == key) {
      listings_.splice(listings_.begin(), listings_, it);  // the most recent first
      return &listings_.front().second;
    }
  }
  Listing read;
  status = read_sets(key, read, nullptr);
  if (status.failed()) return nullptr;
  read.by_name.reserve(read.items.size());
  for (std::size_t i = 0; i < read.items.size(); ++i)
    read.by_name.emplace_back(name_hash(read.name(read.items[i])), static_cast<std::uint32_t>(i));
  std::sort(read.by_name.begin(), read.by_name.end());
  read.items.shrink_to_fit();
  read.names.shrink_to_fit();
  read.chain.shrink_to_fit();
  read.clusters.shrink_to_fit();
  // A directory may hold millions of sets: the cache keeps the few last read, and only as many
  // sets as a few large directories hold, whatever the image's directories claim.
  cached_sets_ += read.items.size();
  while (!listings_.empty() &&
         (listings_.size() == MAX_LISTINGS || cached_sets_ > MAX_CACHED_SETS)) {
    cached_sets_ -= listings_.back().second.items.size();
    listings_.pop_back();
  }
  listings_.emplace_front(key, std::move(read));
  return &listings_.front().second;
}

Status ExfatFileSystem::load_up_case(const std::uint8_t* entry) {
  const std::uint32_t checksum = le32(&entry[4]);
  const std::uint32_t first = le32(&entry[20]);
  const std::uint64_t length = le64(&entry[24]);
  if (length == 0 || length > MAX_UP_CASE_BYTES || length % 2 != 0)
    return damaged_volume("an up-case table of " + std::to_string(length) + " bytes");
  std::vector<std::uint8_t> table;
  table.reserve(static_cast<std::size_t>(length));
  FatReader fat(device_, shape_);
  ClusterRun run(shape_, fat, first, length, false, false, "the up-case table");
  Status status;
  std::vector<std::uint8_t> sector(shape_.sector_bytes());
  for (std::uint32_t cluster = 0; table.size() < length && run.next(cluster, status);) {
    for (std::uint64_t at = 0; at < shape_.cluster_bytes() && table.size() < length;
         at += sector.size()) {
      if (Status s = shape_.readable.read(device_, shape_.cluster_offset(cluster) + at, sector);
          s.failed())
        return s;
      const std::size_t take = std::min<std::size_t>(sector.size(), length - table.size());
      table.insert(table.end(), sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }
  if (status.failed()) return status;
  if (exfat_table_checksum(table.data(), table.size()) != checksum)
    return damaged_volume("the up-case table checksum does not match");
  // Every unit maps to itself unless the table says otherwise; FFFFh and a count N in the
  // compressed form stand for N units that map to themselves.
  UpCase map;
  std::size_t unit = 0;
  const std::size_t units = table.size() / 2;
  for (std::size_t i = 0; i < units && unit < 65536; ++i) {
    const std::uint16_t value = le16(&table[2 * i]);
    if (value == 0xFFFF && i + 1 < units) {
      unit += le16(&table[2 * ++i]);
      continue;
    }
    map.map(static_cast<char16_t>(unit), static_cast<char16_t>(value));
    ++unit;
  }
  map.loaded();
  up_case_ = std::move(map);
  return Status::ok();
}

void ExfatFileSystem::UpCase::map(char16_t unit, char16_t upper) {
  if (upper == unit) return;
  std::uint16_t& page = page_of_[unit >> 8];
  if (page == 0) {
    std::array<char16_t, 256>& units = pages_.emplace_back();
    const auto first = static_cast<char16_t>(unit & 0xFF00);
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(first + i);
    page = static_cast<std::uint16_t>(pages_.size());
  }
  pages_[page - 1][unit & 0xFF] = upper;
}

std::u16string ExfatFileSystem::up_cased(std::u16string text) const {
  for (char16_t& u : text)
    u = up_case_[u];
  return text;
}

// FNV-1a over the up-cased units: names equal as a lookup compares them hash alike, and a lookup
// compares every name whose hash matches, so a collision costs a comparison, never a wrong answer.
std::uint32_t ExfatFileSystem::name_hash(std::u16string_view name) const {
  std::uint32_t h = 0x811C9DC5u;
  for (const char16_t u : name) {
    const char16_t up = up_case_[u];
    h = (h ^ (up & 0xFFu)) * 0x01000193u;
    h = (h ^ static_cast<std::uint32_t>(up >> 8)) * 0x01000193u;
  }
  return h;
}

std::uint64_t ExfatFileSystem::slot_offset(const std::vector<std::uint32_t>& chain,
                                           std::uint64_t slot) const {
  const std::uint64_t per_cluster = shape_.cluster_bytes() / ENTRY_SIZE;
  return shape_.cluster_offset(chain[slot / per_cluster]) + (slot % per_cluster) * ENTRY_SIZE;
}

ExfatEntrySet ExfatFileSystem::entry_set(const Listing& listing, const Listing::Item& item) const {
  ExfatEntrySet set;
  set.offsets.reserve(std::size_t{1} + item.secondary_count);
  for (std::uint64_t k = 0; k <= item.secondary_count; ++k)
    set.offsets.push_back(slot_offset(listing.chain, item.slot + k));
  set.file_attributes = item.attributes;
  set.checksum = item.checksum;
  set.first_cluster = item.first_cluster;
  set.data_length = item.data_length;
  set.contiguous = item.contiguous;
  return set;
}

const Listing* ExfatFileSystem::directory(const DosPath& path, std::size_t components,
                                          Status& status, Identity* identity, Clusters* above_out) {
  DirectoryKey key = root_key();
  if (identity != nullptr) *identity = {CLUSTER_TAG, shape_.root_cluster};
  const Listing* current = listing(key, status);
  // The clusters of every directory above, copied: a listing may leave the cache on the way.
  Clusters above;
  for (std::size_t i = 0; current != nullptr && i < components; ++i) {
    const std::string& name = path.components[i];
    const Listing::Item* found = nullptr;
    status = search(*current, name, path.spelling, false, found);
    if (status.failed()) return nullptr;
    if (found == nullptr) {  // cannot happen: a guard
      status = Status::fail(DOS_PATH_NOT_FOUND, "no such directory");
      return nullptr;
    }
    if ((found->attributes & ATTR_DIRECTORY) == 0) {
      status = Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
      return nullptr;
    }
    above.push_back(current->clusters);
    if (identity != nullptr)
      *identity = directory_identity(shape_, found->first_cluster,
                                     slot_offset(current->chain, found->slot));
    key = {false, found->first_cluster, found->data_length, found->contiguous, name};
    if (key.first_cluster == 0) {
      if (key.data_length != 0) {
        status = damaged_volume("directory " + name + " has a length but no cluster");
        return nullptr;
      }
      static const Listing empty;  // an empty directory need not hold a cluster
      current = &empty;
      continue;
    }
    current = listing(key, status);
    if (current == nullptr) return nullptr;
    // A directory inside one above it would make a path, and a walk of the tree, endless.
    status = shares_none(above, current->clusters, name);
    if (status.failed()) return nullptr;
  }
  if (current != nullptr && above_out != nullptr) {
    above.push_back(current->clusters);
    *above_out = std::move(above);
  }
  return current;
}

Status ExfatFileSystem::search(const Listing& listing, const std::string& component,
                               Spelling spelling, bool last, const Listing::Item*& found) const {
  const std::uint16_t missing = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
  Status none = Status::fail(missing, last ? "no such file" : "no such directory");
  const auto wanted = utf16_of(component);
  // "." and ".." are applied before a path reaches a volume; exFAT keeps no such entries.
  if (!wanted || wanted->empty() || component == "." || component == "..") return none;
  const std::u16string wanted_up = up_cased(*wanted);
  std::vector<std::uint32_t> candidates;
  const std::uint32_t hash = name_hash(*wanted);
  for (auto it = std::lower_bound(listing.by_name.begin(), listing.by_name.end(),
                                  std::pair<std::uint32_t, std::uint32_t>{hash, 0});
       it != listing.by_name.end() && it->first == hash; ++it) {
    const std::u16string_view name = listing.name(listing.items[it->second]);
    if (name.size() == wanted_up.size() &&
        std::equal(name.begin(), name.end(), wanted_up.begin(),
                   [&](char16_t a, char16_t b) { return up_case_[a] == b; }))
      candidates.push_back(it->second);
  }
  // by_name holds a hash's items in directory order, for the reason.
  if (spelling == Spelling::AS_TYPED) {
    const Listing::Item* exact = nullptr;
    int count = 0;
    for (const std::uint32_t index : candidates) {
      if (listing.name(listing.items[index]) == *wanted) {
        exact = &listing.items[index];
        ++count;
      }
    }
    if (count == 1) {
      found = exact;
      return Status::ok();
    }
  }
  if (candidates.empty()) return none;
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    names.reserve(candidates.size());
    for (const std::uint32_t index : candidates)
      names.push_back(utf16_shown(listing.name(listing.items[index])));
    return Status::fail(missing, ambiguous_reason(names));
  }
  found = &listing.items[candidates[0]];
  return Status::ok();
}

const ExfatFileSystem::Listing::Item* ExfatFileSystem::locate(const DosPath& path,
                                                              const Listing*& holder,
                                                              Status& status) {
  if (path.components.empty()) {
    status = Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
    return nullptr;
  }
  // A walk's entry by its place (see list_each): the run holds the image, and only its own sets
  // change it.
  if (const Listing::Item* held = held_item(path.held)) {
    holder = &held_;
    return held;
  }
  holder = directory(path, path.components.size() - 1, status);
  if (holder == nullptr) return nullptr;
  const Listing::Item* found = nullptr;
  status = search(*holder, path.components.back(), path.spelling, true, found);
  if (!status.failed() && found == nullptr)
    status = Status::fail(DOS_FILE_NOT_FOUND, "no such file");
  return status.failed() ? nullptr : found;
}

ExfatLookup ExfatFileSystem::find(const DosPath& path) {
  const Listing* holder = nullptr;
  Status status;
  const Listing::Item* found = locate(path, holder, status);
  if (found == nullptr) return {std::move(status), {}};
  return {Status::ok(), entry_set(*holder, *found)};
}

AttributeResult ExfatFileSystem::get(const DosPath& path) {
  const Listing* holder = nullptr;
  Status status;
  const Listing::Item* found = locate(path, holder, status);
  if (found == nullptr) return {std::move(status), 0};
  return {Status::ok(), static_cast<std::uint16_t>(found->attributes & 0xFF), 0, 0,
          Identity{ENTRY_TAG, slot_offset(holder->chain, found->slot)}};
}

Status ExfatFileSystem::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  const Listing* holder = nullptr;
  Status status;
  const Listing::Item* found = locate(path, holder, status);
  if (found == nullptr) return status;
  if (shape_.dirty) return Status::fail(DOS_ACCESS_DENIED, DIRTY_REASON);
  // A volume larger than its partition is shown, never written: its layout is not what the
  // partition holds.
  if (!shape_.readable.larger.empty())
    return Status::fail(DOS_ACCESS_DENIED, damaged_reason(shape_.readable.larger));
  const Listing::Item item = *found;
  const auto value =
      static_cast<std::uint16_t>((item.attributes & (0xFF00 | ATTR_DIRECTORY)) | attributes);
  // Stored already (the cached item keeps every write of this run): nothing is written.
  if (value == item.attributes) return Status::ok();
  // Read again just before the write: the whole set must still be the one looked up, since its
  // checksum covers all of it. The set's entries lie side by side except where it crosses into
  // the directory's next cluster: one read for each run of them.
  const std::size_t entries = std::size_t{1} + item.secondary_count;
  std::vector<std::uint8_t>& set = set_bytes_;
  set.resize(entries * ENTRY_SIZE);
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < entries;) {
    const std::uint64_t at = slot_offset(holder->chain, item.slot + k);
    if (k == 0) offset = at;
    std::size_t run = 1;
    while (k + run < entries &&
           slot_offset(holder->chain, item.slot + k + run) == at + run * ENTRY_SIZE)
      ++run;
    const std::span<std::uint8_t> part(&set[k * ENTRY_SIZE], run * ENTRY_SIZE);
    if (Status s = sectors_.read(at, part); s.failed()) return s;
    k += run;
  }
  const std::uint8_t* stream = &set[ENTRY_SIZE];
  const auto [sum_read, sum] = set_checksums(set, value);
  bool same =
      set[0] == TYPE_FILE && set[1] == item.secondary_count && le16(&set[2]) == item.checksum &&
      sum_read == item.checksum && le16(&set[4]) == item.attributes && stream[0] == TYPE_STREAM &&
      stream[3] == item.name_length && le32(&stream[20]) == item.first_cluster &&
      le64(&stream[24]) == item.data_length && ((stream[1] & NO_FAT_CHAIN) != 0) == item.contiguous;
  // Empty for a set held by its place, whose name was not read: its checksum covers it.
  const std::u16string_view name = holder->name(item);
  for (std::size_t k = 0; same && k < item.name_length; ++k) {
    const std::size_t at = ENTRY_SIZE * (2 + k / NAME_UNITS_PER_ENTRY);
    same = at + ENTRY_SIZE <= set.size() && set[at] == TYPE_NAME &&
           (name.empty() || le16(&set[at + 2 + 2 * (k % NAME_UNITS_PER_ENTRY)]) == name[k]);
  }
  if (!same)
    return Status::fail(DOS_GENERAL_FAILURE, "the entry changed before it could be written");
  set[4] = static_cast<std::uint8_t>(value);
  set[5] = static_cast<std::uint8_t>(value >> 8);
  set[2] = static_cast<std::uint8_t>(sum);
  set[3] = static_cast<std::uint8_t>(sum >> 8);
  // SetChecksum (2, 3) and FileAttributes (4, 5) side by side: one change of 4 bytes, which
  // reaches the disk with the others of its sector.
  if (Status s = sectors_.change(offset + 2, std::span<const std::uint8_t>(&set[2], 4)); s.failed())
    return forget_if_unwritten(std::move(s));
  // The checksum covers the whole set, which may reach into the next sector.
  for (std::size_t k = 1; k < entries; ++k)
    sectors_.rely_on(slot_offset(holder->chain, item.slot + k),
                     std::span<const std::uint8_t>(&set[k * ENTRY_SIZE], ENTRY_SIZE));
  remember_write(offset, value, sum);
  return Status::ok();
}

void ExfatFileSystem::remember_write(std::uint64_t offset, std::uint16_t attributes,
                                     std::uint16_t checksum) {
  held_handle_ = 0;
  if (offset < shape_.cluster_offset(2)) return;
  const std::uint64_t from_heap = offset - shape_.cluster_offset(2);
  const auto cluster = static_cast<std::uint32_t>((from_heap >> shape_.cluster_shift) + 2);
  const std::uint64_t within = (from_heap & (shape_.cluster_bytes() - 1)) / ENTRY_SIZE;
  const std::uint64_t per_cluster = shape_.cluster_bytes() / ENTRY_SIZE;
  for (auto& [key, cached] : listings_) {
    const auto place = std::lower_bound(cached.clusters.begin(), cached.clusters.end(),
                                        std::pair<std::uint32_t, std::uint32_t>{cluster, 0});
    // A chain may hold a cluster twice only when it loops, which a listing never does.
    if (place == cached.clusters.end() || place->first != cluster) continue;
    const std::uint64_t slot = std::uint64_t{place->second} * per_cluster + within;
    const auto item =
        std::lower_bound(cached.items.begin(), cached.items.end(), slot,
                         [](const Listing::Item& i, std::uint64_t at) { return i.slot < at; });
    if (item == cached.items.end() || item->slot != slot) continue;
    item->attributes = attributes;
    item->checksum = checksum;
  }
}

Status ExfatFileSystem::forget_if_unwritten(Status written) {
  if (written.failed()) {
    held_handle_ = 0;
    listings_.clear();  // they keep what did not reach the disk
    cached_sets_ = 0;
  }
  return written;
}

Status ExfatFileSystem::flush() {
  return forget_if_unwritten(sectors_.write_out());
}

const std::vector<std::uint32_t>* ExfatFileSystem::chain_of(std::uint32_t first) const {
  for (const auto& [key, cached] : listings_)
    if (!cached.chain.empty() && cached.chain.front() == first) return &cached.chain;
  for (const std::vector<std::uint32_t>& chain : chains_)
    if (chain.front() == first) return &chain;
  return nullptr;
}

const Listing::Item* ExfatFileSystem::held_item(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  // As read for the call before on the same set, with no write since; a set reads the set again
  // before it changes it, and refuses one that is no longer as read.
  if (handle == held_handle_ && !held_.items.empty()) return &held_.items.front();
  held_handle_ = 0;
  const auto first = static_cast<std::uint32_t>((handle - 1) >> 24);
  const std::uint64_t slot = (handle - 1) & 0xFFFFFF;
  if (held_.chain.empty() || held_.chain.front() != first) {
    const std::vector<std::uint32_t>* chain = chain_of(first);
    held_.chain.clear();
    if (chain == nullptr) return nullptr;
    held_.chain = *chain;
  }
  held_.items.clear();
  const std::uint64_t slots = held_.chain.size() * (shape_.cluster_bytes() / ENTRY_SIZE);
  if (slot + 1 >= slots) return nullptr;
  // Its File entry and its Stream Extension: what a get and a directory's key need. A set reads
  // the whole set again before it changes it.
  std::array<std::uint8_t, ENTRY_SIZE> file{}, stream{};
  // The set's count is read again here, and may no longer be the listing's: the whole set must
  // still lie in the directory's chain, since a set takes each of its entries' places from it.
  if (sectors_.read(slot_offset(held_.chain, slot), file).failed() || file[0] != TYPE_FILE ||
      file[1] < 2 || slot + file[1] >= slots ||
      sectors_.read(slot_offset(held_.chain, slot + 1), stream).failed() ||
      stream[0] != TYPE_STREAM)
    return nullptr;
  // Its name is not read: held_.names stays empty.
  held_.items.push_back(item_of(file.data(), stream.data(), static_cast<std::uint32_t>(slot)));
  held_handle_ = handle;
  return &held_.items.front();
}

Status ExfatFileSystem::shares_none(const Clusters& above,
                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& own,
                                    const std::string& name) {
  for (const auto& clusters : above) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;
    std::set_intersection(clusters.begin(), clusters.end(), own.begin(), own.end(),
                          std::back_inserter(shared),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!shared.empty())
      return damaged_volume("directory " + name + " shares cluster " +
                            std::to_string(shared[0].first) + " with a directory above it");
  }
  return Status::ok();
}

Status ExfatFileSystem::directory_key(const DosPath& path, DirectoryKey& key, Identity& identity,
                                      Clusters& above) {
  key = root_key();
  identity = {CLUSTER_TAG, shape_.root_cluster};
  if (path.components.empty()) return Status::ok();
  Status status;
  const Listing* holder = nullptr;
  const Listing::Item* found = held_item(path.held);
  if (found != nullptr) {
    // Only the directories above the one holding it are read whole: a folder of many entries is
    // never kept to find one of them.
    DosPath up = path;
    up.components.pop_back();
    up.held = 0;
    DirectoryKey parent;
    Identity unused;
    if (Status s = directory_key(up, parent, unused, above); s.failed()) return s;
    above.push_back(sorted_clusters(held_.chain));
    holder = &held_;
  } else {
    holder = directory(path, path.components.size() - 1, status, nullptr, &above);
    if (holder == nullptr) return status;
    status = search(*holder, path.components.back(), path.spelling, false, found);
    if (status.failed()) return status;
    if (found == nullptr)  // cannot happen: a guard
      return Status::fail(DOS_PATH_NOT_FOUND, "no such directory");
  }
  if ((found->attributes & ATTR_DIRECTORY) == 0)
    return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
  identity =
      directory_identity(shape_, found->first_cluster, slot_offset(holder->chain, found->slot));
  key = {false, found->first_cluster, found->data_length, found->contiguous,
         path.components.back()};
  if (key.first_cluster == 0 && key.data_length != 0)
    return damaged_volume("directory " + key.name + " has a length but no cluster");
  return Status::ok();
}

Status ExfatFileSystem::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  DirectoryKey key;
  Identity identity;
  Clusters above;
  if (Status s = directory_key(path, key, identity, above); s.failed()) return s;
  // An empty directory need not hold a cluster.
  if (!key.root && key.first_cluster == 0) {
    listed = identity;
    return Status::ok();
  }
  // Each set handed on as it is read, and dropped.
  Listing read;
  DirectoryEntry entry;
  const auto taken = [&] {
    const Listing::Item& item = read.items.back();
    entry = DirectoryEntry{};
    entry.name = utf16_shown(read.name(item));
    entry.directory = (item.attributes & ATTR_DIRECTORY) != 0;
    if (entry.directory)
      entry.identity =
          directory_identity(shape_, item.first_cluster, slot_offset(read.chain, item.slot));
    // The directory's first cluster and the entry's slot in it: its place for the run.
    if (item.slot <= 0xFFFFFF)
      entry.handle = ((std::uint64_t{read.chain.front()} << 24) | item.slot) + 1;
    read.items.clear();
    read.names.clear();
    each(entry);
  };
  if (Status s = read_sets(key, read, taken); s.failed()) return s;
  // A directory inside one above it would make a walk of the tree endless.
  if (!key.root) {
    if (Status s = shares_none(above, read.clusters, key.name); s.failed()) return s;
  }
  // Kept, to find the entries held by their place (see held_item).
  if (!read.chain.empty() && chain_of(read.chain.front()) == nullptr) {
    if (chains_.size() == MAX_CHAINS) chains_.pop_back();
    chains_.push_front(std::move(read.chain));
  }
  listed = identity;
  return Status::ok();
}

ExfatOpening open_exfat(ImageDevice& device, const ByteRange& range) {
  const ExfatBootSector boot = read_exfat_boot_sector(device, range);
  switch (boot.probe.kind) {
    case Probe::VOLUME: return {Status::ok(), ExfatFileSystem(device, boot.shape)};
    case Probe::DAMAGED: return {Status::fail(DOS_GENERAL_FAILURE, boot.probe.reason), {}};
    case Probe::NONE: break;
  }
  return {Status::fail(DOS_GENERAL_FAILURE, "not an exFAT volume"), {}};
}

}  // namespace attrbyte::storage
