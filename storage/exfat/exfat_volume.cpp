#include "storage/exfat/exfat_volume.hpp"

#include <algorithm>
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

Identity directory_identity(const ExfatShape& v, const ExfatEntrySet& set) {
  if (v.valid_cluster(set.first_cluster)) return {CLUSTER_TAG, set.first_cluster};
  return {ENTRY_TAG, set.offsets.empty() ? 0 : set.offsets[0]};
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

// Gathers entry sets from a directory's entries, one entry at a time in directory order.
class SetCollector {
 public:
  SetCollector(Listing& out, std::string directory) : out_(out), directory_(std::move(directory)) {}

  // Takes the entry at `offset`; false once the directory has ended (00h), with `status` failed
  // when the entry breaks a set.
  bool take(const std::uint8_t* e, std::uint64_t offset, Status& status) {
    if (remaining_ != 0) {
      if ((e[0] & 0xC0) != 0xC0) {  // not an in-use secondary entry
        status = damaged_volume("an entry set in " + directory_ + " is cut short");
        return false;
      }
      pending_.bytes.insert(pending_.bytes.end(), e, e + ENTRY_SIZE);
      pending_.offsets.push_back(offset);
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
    pending_ = {};
    pending_.bytes.assign(e, e + ENTRY_SIZE);
    pending_.offsets.push_back(offset);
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
    ExfatEntrySet& s = pending_;
    const std::uint8_t* b = s.bytes.data();
    if (le16(&b[2]) != exfat_set_checksum(b, s.bytes.size()))
      return damaged_volume("the entry set at byte " + std::to_string(s.offsets[0]) + " in " +
                            directory_ + " fails its checksum");
    const std::uint8_t* stream = b + ENTRY_SIZE;
    if (stream[0] != TYPE_STREAM)
      return damaged_volume("a file entry in " + directory_ + " without its stream extension");
    const std::size_t length = stream[3];
    const std::size_t name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    if (length == 0 || name_entries + 2 > s.offsets.size())
      return damaged_volume("a file entry set in " + directory_ + " without room for its name");
    s.contiguous = (stream[1] & NO_FAT_CHAIN) != 0;
    s.first_cluster = le32(&stream[20]);
    s.data_length = le64(&stream[24]);
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint8_t* name = b + ENTRY_SIZE * (2 + k / NAME_UNITS_PER_ENTRY);
      if (name[0] != TYPE_NAME)
        return damaged_volume("a file entry set in " + directory_ + " with a missing name entry");
      s.name.push_back(static_cast<char16_t>(le16(&name[2 + 2 * (k % NAME_UNITS_PER_ENTRY)])));
    }
    out_.sets.push_back(std::move(s));
    pending_ = {};
    return Status::ok();
  }

  Listing& out_;
  std::string directory_;
  ExfatEntrySet pending_;
  std::size_t remaining_ = 0;
};

}  // namespace

std::uint16_t exfat_set_checksum(const std::uint8_t* set, std::size_t size) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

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

const Listing* ExfatFileSystem::listing(const DirectoryKey& key, Status& status) {
  for (auto it = listings_.begin(); it != listings_.end(); ++it) {
    if (it->first == key) {
      listings_.splice(listings_.begin(), listings_, it);  // the most recent first
      return &listings_.front().second;
    }
  }
  Listing read;
  FatReader fat(device_, shape_);
  const std::string what = key.root ? key.name : "directory " + key.name;
  SetCollector sets(read, what);
  if (!key.root && key.data_length > MAX_DIRECTORY_BYTES) {
    status = damaged_volume(what + " is longer than 256 MiB");
    return nullptr;
  }
  if (!key.root && key.data_length % ENTRY_SIZE != 0) {
    status = damaged_volume(what + " ends inside an entry");
    return nullptr;
  }
  ClusterRun run(shape_, fat, key.first_cluster, key.root ? MAX_DIRECTORY_BYTES : key.data_length,
                 key.contiguous, key.root, what);
  std::vector<std::uint8_t> sector(shape_.sector_bytes());
  std::uint64_t left = key.root ? MAX_DIRECTORY_BYTES : key.data_length;
  bool open = true;
  status = Status::ok();
  for (std::uint32_t cluster = 0; open && run.next(cluster, status);) {
    read.clusters.push_back(cluster);
    const std::uint64_t start = shape_.cluster_offset(cluster);
    for (std::uint64_t at = 0; open && at < shape_.cluster_bytes() && left != 0;
         at += sector.size()) {
      status = shape_.readable.read(device_, start + at, sector);
      if (status.failed()) return nullptr;
      for (std::uint64_t e = 0; open && e < sector.size() && left != 0; e += ENTRY_SIZE) {
        left -= ENTRY_SIZE;
        open = sets.take(&sector[e], start + at + e, status);
      }
    }
  }
  if (status.failed()) return nullptr;
  // A directory without its 00h entry ends with its last cluster (or its length).
  if (open) status = sets.end();
  if (status.failed()) return nullptr;

  if (key.root && up_case_.empty()) {
    if (!sets.up_case) {
      status = damaged_volume("the root directory holds no up-case table");
      return nullptr;
    }
    status = load_up_case(sets.up_case->data());
    if (status.failed()) return nullptr;
  }
  for (std::size_t i = 0; i < read.sets.size(); ++i)
    read.by_name.emplace(up_cased(read.sets[i].name), i);
  std::sort(read.clusters.begin(), read.clusters.end());
  // A directory may hold millions of sets: the cache keeps the few last read, and only as many
  // sets as a few large directories hold, whatever the image's directories claim.
  cached_sets_ += read.sets.size();
  while (!listings_.empty() &&
         (listings_.size() == MAX_LISTINGS || cached_sets_ > MAX_CACHED_SETS)) {
    cached_sets_ -= listings_.back().second.sets.size();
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
  std::vector<char16_t> map(65536);
  for (std::size_t u = 0; u < map.size(); ++u)
    map[u] = static_cast<char16_t>(u);
  std::size_t unit = 0;
  const std::size_t units = table.size() / 2;
  for (std::size_t i = 0; i < units && unit < map.size(); ++i) {
    const std::uint16_t value = le16(&table[2 * i]);
    if (value == 0xFFFF && i + 1 < units) {
      unit += le16(&table[2 * ++i]);
      continue;
    }
    map[unit++] = static_cast<char16_t>(value);
  }
  up_case_ = std::move(map);
  return Status::ok();
}

std::u16string ExfatFileSystem::up_cased(std::u16string text) const {
  for (char16_t& u : text)
    u = up_case_[u];
  return text;
}

const Listing* ExfatFileSystem::directory(const DosPath& path, std::size_t components,
                                          Status& status, Identity* identity) {
  DirectoryKey key = root_key();
  if (identity != nullptr) *identity = {CLUSTER_TAG, shape_.root_cluster};
  const Listing* current = listing(key, status);
  // The clusters of every directory above, copied: a listing may leave the cache on the way.
  std::vector<std::vector<std::uint32_t>> above;
  for (std::size_t i = 0; current != nullptr && i < components; ++i) {
    const std::string& name = path.components[i];
    const ExfatEntrySet* found = nullptr;
    status = search(*current, name, path.spelling, false, found);
    if (status.failed()) return nullptr;
    if (!found->directory()) {
      status = Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
      return nullptr;
    }
    above.push_back(current->clusters);
    if (identity != nullptr) *identity = directory_identity(shape_, *found);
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
    for (const std::vector<std::uint32_t>& clusters : above) {
      std::vector<std::uint32_t> shared;
      std::set_intersection(clusters.begin(), clusters.end(), current->clusters.begin(),
                            current->clusters.end(), std::back_inserter(shared));
      if (!shared.empty()) {
        status = damaged_volume("directory " + name + " shares cluster " +
                                std::to_string(shared[0]) + " with a directory above it");
        return nullptr;
      }
    }
  }
  return current;
}

Status ExfatFileSystem::search(const Listing& listing, const std::string& component,
                               Spelling spelling, bool last, const ExfatEntrySet*& found) const {
  const std::uint16_t missing = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
  Status none = Status::fail(missing, last ? "no such file" : "no such directory");
  const auto wanted = utf16_of(component);
  // "." and ".." are applied before a path reaches a volume; exFAT keeps no such entries.
  if (!wanted || wanted->empty() || component == "." || component == "..") return none;
  std::vector<std::size_t> candidates;
  const auto [first, end] = listing.by_name.equal_range(up_cased(*wanted));
  for (auto it = first; it != end; ++it)
    candidates.push_back(it->second);
  std::sort(candidates.begin(), candidates.end());  // directory order, for the reason
  if (spelling == Spelling::AS_TYPED) {
    const ExfatEntrySet* exact = nullptr;
    int count = 0;
    for (const std::size_t index : candidates) {
      if (listing.sets[index].name == *wanted) {
        exact = &listing.sets[index];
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
    for (const std::size_t index : candidates)
      names.push_back(utf16_shown(listing.sets[index].name));
    return Status::fail(missing, ambiguous_reason(names));
  }
  found = &listing.sets[candidates[0]];
  return Status::ok();
}

ExfatLookup ExfatFileSystem::find(const DosPath& path) {
  if (path.components.empty()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), {}};
  Status status;
  const Listing* parent = directory(path, path.components.size() - 1, status);
  if (parent == nullptr) return {status, {}};
  const ExfatEntrySet* found = nullptr;
  status = search(*parent, path.components.back(), path.spelling, true, found);
  if (status.failed()) return {status, {}};
  return {Status::ok(), *found};
}

AttributeResult ExfatFileSystem::get(const DosPath& path) {
  const ExfatLookup found = find(path);
  if (found.status.failed()) return {found.status, 0};
  return {Status::ok(), static_cast<std::uint16_t>(found.set.attributes() & 0xFF)};
}

Status ExfatFileSystem::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  const ExfatLookup found = find(path);
  if (found.status.failed()) return found.status;
  if (shape_.dirty) return Status::fail(DOS_ACCESS_DENIED, DIRTY_REASON);
  // A volume larger than its partition is shown, never written: its layout is not what the
  // partition holds.
  if (!shape_.readable.larger.empty())
    return Status::fail(DOS_ACCESS_DENIED, damaged_reason(shape_.readable.larger));
  // Read again just before the write: the whole set must still be the one looked up, since its
  // checksum covers all of it.
  const ExfatEntrySet& set = found.set;
  std::array<std::uint8_t, ENTRY_SIZE> again{};
  for (std::size_t k = 0; k < set.offsets.size(); ++k) {
    if (Status s = shape_.readable.read(device_, set.offsets[k], again); s.failed()) return s;
    if (!std::equal(again.begin(), again.end(), set.bytes.begin() + ENTRY_SIZE * k))
      return Status::fail(DOS_GENERAL_FAILURE, "the entry changed before it could be written");
  }
  std::vector<std::uint8_t> written = set.bytes;
  const auto value =
      static_cast<std::uint16_t>((set.attributes() & (0xFF00 | ATTR_DIRECTORY)) | attributes);
  written[4] = static_cast<std::uint8_t>(value);
  written[5] = static_cast<std::uint8_t>(value >> 8);
  const std::uint16_t sum = exfat_set_checksum(written.data(), written.size());
  written[2] = static_cast<std::uint8_t>(sum);
  written[3] = static_cast<std::uint8_t>(sum >> 8);
  // SetChecksum (2, 3) and FileAttributes (4, 5) side by side: one write of 4 bytes.
  if (!device_.write(set.offsets[0] + 2, std::span<const std::uint8_t>(&written[2], 4)))
    return Status::fail(DOS_ACCESS_DENIED, device_.error());
  remember_write(set.offsets[0], written);
  return Status::ok();
}

void ExfatFileSystem::remember_write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  for (auto& [key, cached] : listings_)
    for (ExfatEntrySet& item : cached.sets)
      if (item.offsets[0] == offset) item.bytes = bytes;
}

Status ExfatFileSystem::list(const DosPath& path, std::vector<DirectoryEntry>& entries,
                             Identity& listed) {
  Status status;
  const Listing* items = directory(path, path.components.size(), status, &listed);
  if (items == nullptr) return status;
  entries.clear();
  entries.reserve(items->sets.size());
  for (const ExfatEntrySet& set : items->sets) {
    DirectoryEntry entry;
    entry.name = utf16_shown(set.name);
    entry.directory = set.directory();
    if (entry.directory) entry.identity = directory_identity(shape_, set);
    entries.push_back(std::move(entry));
  }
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
