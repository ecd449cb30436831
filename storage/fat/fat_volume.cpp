#include "storage/fat/fat_volume.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/device/file_image.hpp"
#include "storage/device/little_endian.hpp"
#include "storage/fat/fat_names.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint8_t ATTR_VOLUME = 0x08;
constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;  // under the mask 3Fh
constexpr std::uint32_t MAX_DIRECTORY_ENTRIES = 65536;
constexpr std::uint64_t ENTRY_SIZE = 32;

constexpr char LABEL_GET_REASON[] = "a volume label, not a file";
constexpr char LABEL_SET_REASON[] = "a volume label has no attributes to set";

// The first cluster an entry names; its high half exists on FAT32 only.
std::uint32_t first_cluster(const std::uint8_t* e, FatType type) {
  std::uint32_t cluster = le16(&e[26]);
  if (type == FatType::FAT32) cluster |= std::uint32_t{le16(&e[20])} << 16;
  return cluster;
}

// Reads FAT entries through a one-sector cache: a chain's entries mostly share sectors.
class FatReader {
 public:
  FatReader(ImageDevice& device, const FatShape& v)
      : device_(device), v_(v), sector_(v.bytes_per_sector) {}

  // The entry of `cluster` (valid), FAT32's top four bits dropped; false when the read fails,
  // with the reason in failure().
  bool entry(std::uint32_t cluster, std::uint32_t& out) {
    switch (v_.type) {
      case FatType::FAT12: {
        // 12 bits at byte c + c/2, which may straddle two sectors.
        const std::uint64_t at = cluster + cluster / 2;
        std::uint8_t lo = 0, hi = 0;
        if (!byte(at, lo) || !byte(at + 1, hi)) return false;
        const std::uint32_t raw = lo | hi << 8;
        out = (cluster & 1) != 0 ? raw >> 4 : raw & 0x0FFF;
        return true;
      }
      case FatType::FAT16:
      case FatType::FAT32: {
        const std::uint64_t width = v_.type == FatType::FAT16 ? 2 : 4;
        std::uint32_t value = 0;
        for (std::uint64_t i = width; i-- > 0;) {
          std::uint8_t b = 0;
          if (!byte(std::uint64_t{cluster} * width + i, b)) return false;
          value = (value << 8) | b;
        }
        out = v_.type == FatType::FAT32 ? value & 0x0FFFFFFF : value;
        return true;
      }
    }
    return false;
  }

  const Status& failure() const { return failure_; }

  std::uint32_t bad() const {
    return v_.type == FatType::FAT12 ? 0xFF7 : v_.type == FatType::FAT16 ? 0xFFF7 : 0x0FFFFFF7;
  }

 private:
  bool byte(std::uint64_t index, std::uint8_t& out) {
    const std::uint64_t sector = index / v_.bytes_per_sector;
    if (sector != cached_) {
      failure_ = v_.readable.read(device_, v_.fat_offset + sector * v_.bytes_per_sector, sector_);
      if (failure_.failed()) return false;
      cached_ = sector;
    }
    out = sector_[index % v_.bytes_per_sector];
    return true;
  }

  ImageDevice& device_;
  const FatShape& v_;
  std::vector<std::uint8_t> sector_;
  std::uint64_t cached_ = std::numeric_limits<std::uint64_t>::max();
  Status failure_;
};

// A directory to search: the root, or a subdirectory with the cluster its ".." must hold.
struct Directory {
  bool root = true;
  std::uint32_t cluster = 0;  // the first cluster; 0 for the fixed root of FAT12/16
  std::uint32_t parent = 0;   // subdirectory: its parent's first cluster, 0 for the root
  std::string name;           // subdirectory: as the path spells it, for reasons
};

// The directory a volume's key for it (FatFileSystem::DirectoryKey) names.
template <class Key>
Directory directory_of(const Key& key) {
  return Directory{key.root, key.cluster, key.parent, std::string(key.name)};
}

// A dot entry of a subdirectory: its 11-byte name, a directory, and the cluster it holds.
bool dot_entry(const std::uint8_t* e, std::string_view name, FatType type,
               std::initializer_list<std::uint32_t> clusters) {
  std::array<std::uint8_t, 11> wanted;
  wanted.fill(' ');
  std::copy(name.begin(), name.end(), wanted.begin());
  if (!std::equal(wanted.begin(), wanted.end(), e)) return false;
  if ((e[11] & 0x3F) == ATTR_LONG_NAME ||
      (e[11] & (ATTR_DIRECTORY | ATTR_VOLUME)) != ATTR_DIRECTORY)
    return false;
  const std::uint32_t cluster = first_cluster(e, type);
  return std::find(clusters.begin(), clusters.end(), cluster) != clusters.end();
}

// Calls `visit(entry, offset)` for every entry of a directory after its dot entries, up to the
// first free (00h) entry, the end of the root region or the end of the chain. Every cluster of a
// chain must lie inside the volume and be allocated in the FAT (not free, reserved or bad), and
// the chain may not loop; a subdirectory must begin with "." holding its own cluster and ".." its
// parent's.
Status walk_directory(const FatShape& v, FatReader& fat, DirectorySectors& sectors,
                      const Directory& dir,
                      const std::function<void(const std::uint8_t*, std::uint64_t)>& visit) {
  std::vector<std::uint8_t> chunk(v.bytes_per_sector);
  std::uint32_t seen = 0;
  bool ended = false;
  // One region: the fixed root, or one cluster. Its start is a sector's. Its bytes are read a
  // sector at a time, or are `read` already.
  auto scan = [&](std::uint64_t region, std::uint64_t entries,
                  const std::uint8_t* read = nullptr) -> Status {
    for (std::uint64_t i = 0; i < entries && !ended; ++i) {
      const std::uint64_t in_chunk = (i * ENTRY_SIZE) % chunk.size();
      const std::uint64_t offset = region + i * ENTRY_SIZE;
      if (in_chunk == 0 && read == nullptr) {
        if (Status s = sectors.read(offset, chunk); s.failed()) return s;
      }
      const std::uint8_t* e = read != nullptr ? read + i * ENTRY_SIZE : &chunk[in_chunk];
      const std::uint32_t index = seen++;
      if (index == MAX_DIRECTORY_ENTRIES)
        return damaged_volume("a directory of more than 65536 entries");
      if (!dir.root && index < 2) {
        // ".." of a child of the root holds 0; some FAT32 writers put the root's cluster there.
        const bool dot =
            index == 0 ? dot_entry(e, ".", v.type, {dir.cluster})
            : dir.parent == 0
                ? dot_entry(e, "..", v.type, {0, v.type == FatType::FAT32 ? v.root_cluster : 0})
                : dot_entry(e, "..", v.type, {dir.parent});
        if (!dot)
          return damaged_volume("directory " + dir.name +
                                " does not begin with its \".\" and \"..\"");
        continue;
      }
      if (e[0] == 0x00) {  // free, and nothing follows
        ended = true;
        break;
      }
      visit(e, offset);
    }
    return Status::ok();
  };

  if (dir.root && v.type != FatType::FAT32) return scan(v.root_offset, v.root_entries);

  const std::uint32_t bad = fat.bad();
  auto marked = [](std::uint32_t cluster, const char* as) {
    return damaged_volume("directory cluster " + std::to_string(cluster) + " is marked " + as);
  };
  // Clusters that follow one another on the disk as in the chain, read in one piece of up to
  // 4096 bytes: `ahead`, from device offset `ahead_at`.
  const std::uint64_t cluster_bytes = v.cluster_bytes();
  std::vector<std::uint8_t> ahead;
  std::uint64_t ahead_at = 0;
  auto read_ahead = [&](std::uint32_t cluster) {
    std::uint64_t count = 1;
    for (std::uint32_t at = cluster, next = 0;
         (count + 1) * cluster_bytes <= 4096 && fat.entry(at, next) && next == at + 1 &&
         v.valid_cluster(next);
         at = next)
      ++count;
    ahead.resize(count * cluster_bytes);
    ahead_at = v.cluster_offset(cluster);
    // Where the piece cannot be read whole, each sector is read on its own, as it is reached,
    // which tells which one fails.
    if (count == 1 || sectors.read(ahead_at, ahead).failed()) ahead.clear();
  };
  // Brent's cycle detection: a loop is found within a few times its length, without memory.
  std::uint32_t tortoise = dir.cluster, power = 1, steps = 1;
  for (std::uint32_t cluster = dir.cluster;;) {
    if (!v.valid_cluster(cluster))
      return damaged_volume("a directory chain leads to cluster " + std::to_string(cluster) +
                            ", outside the volume");
    std::uint32_t next = 0;
    if (!fat.entry(cluster, next)) return fat.failure();
    if (next == 0) return marked(cluster, "free");
    if (next == 1) return marked(cluster, "reserved");
    if (next == bad) return marked(cluster, "bad");
    const std::uint64_t at = v.cluster_offset(cluster);
    if (at < ahead_at || at + cluster_bytes > ahead_at + ahead.size()) read_ahead(cluster);
    const bool in_ahead = at >= ahead_at && at + cluster_bytes <= ahead_at + ahead.size();
    if (Status s = scan(at, cluster_bytes / ENTRY_SIZE,
                        in_ahead ? ahead.data() + (at - ahead_at) : nullptr);
        s.failed())
      return s;
    if (ended || next > bad) return Status::ok();  // a free entry, or the end of the chain
    if (next == tortoise) return damaged_volume("a directory chain that loops");
    if (power == steps) {
      tortoise = next;
      power *= 2;
      steps = 0;
    }
    ++steps;
    cluster = next;
  }
}

// FNV-1a over a long name with its ASCII letters upper-cased (the only folding DOS does), and
// over a short name's 11 bytes: two names equal as a lookup compares them hash alike. Only the
// low 32 bits are kept: a lookup compares every name whose hash matches, so a collision costs a
// comparison, never a wrong answer.
constexpr std::uint64_t FNV_OFFSET = 0xCBF29CE484222325u;
constexpr std::uint64_t FNV_PRIME = 0x100000001B3u;

std::uint32_t long_hash(std::string_view comparable) {
  std::uint64_t h = FNV_OFFSET;
  for (char c : comparable) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    h = (h ^ static_cast<unsigned char>(c)) * FNV_PRIME;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t short_hash(const std::uint8_t* name) {
  std::uint64_t h = FNV_OFFSET ^ 0x5A;  // apart from the long names' hashes
  for (int i = 0; i < 11; ++i)
    h = (h ^ name[i]) * FNV_PRIME;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The short name's bytes with ASCII letters upper-cased, as a volume label is compared.
std::string folded_short(const std::uint8_t* e) {
  std::string name(e, e + 11);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

using Listing = FatFileSystem::Listing;

// A directory's identity: its first cluster, the one its entry gives (0 for the fixed root of
// FAT12 and FAT16, as a ".." entry names it), which is where its listing is read.
Identity directory_identity(std::uint32_t cluster) {
  return {1, cluster};
}

}  // namespace

std::string FatFileSystem::Listing::shown(const Item& item) const {
  return item.has_long_name ? shown_name(long_name(item))
                            : shown_short_name(item.entry.bytes.data());
}

FatFileSystem::Listing::Item* FatFileSystem::Listing::at_offset(std::uint64_t offset) {
  if (by_offset.empty()) {
    const auto it =
        std::lower_bound(items.begin(), items.end(), offset,
                         [](const Item& item, std::uint64_t at) { return item.entry.offset < at; });
    return it != items.end() && it->entry.offset == offset ? &*it : nullptr;
  }
  const auto it = std::lower_bound(
      by_offset.begin(), by_offset.end(), offset,
      [&](std::uint32_t index, std::uint64_t at) { return items[index].entry.offset < at; });
  return it != by_offset.end() && items[*it].entry.offset == offset ? &items[*it] : nullptr;
}

namespace {

// Reads `dir` whole. A damaged directory is its reason, never a partial listing.
Status read_listing(const FatShape& v, FatReader& fat, DirectorySectors& sectors,
                    const Directory& dir, Listing& out) {
  LongNameCollector long_name;
  std::string name;  // a long name, as a comparable name
  Status walked =
      walk_directory(v, fat, sectors, dir, [&](const std::uint8_t* e, std::uint64_t offset) {
        if (e[0] == 0xE5) return long_name.reset();  // deleted
        if ((e[11] & 0x3F) == ATTR_LONG_NAME) return long_name.take(e);
        if (e[0] == '.') return long_name.reset();  // a dot entry out of place: never a name
        FatEntry entry;
        entry.offset = offset;
        std::copy(e, e + ENTRY_SIZE, entry.bytes.begin());
        if ((e[11] & ATTR_VOLUME) != 0) {
          long_name.reset();
          out.labels.push_back(entry);
          return;
        }
        Listing::Item item;
        item.entry = entry;
        item.has_long_name = long_name.comparable_name_for(e, name);
        const auto index = static_cast<std::uint32_t>(out.items.size());
        if (item.has_long_name) {
          item.long_at = static_cast<std::uint32_t>(out.names.size());
          item.long_size = static_cast<std::uint16_t>(name.size());
          out.names += name;
          out.index.emplace_back(long_hash(name), index);
        }
        out.index.emplace_back(short_hash(e), index);
        out.items.push_back(item);
      });
  std::sort(out.index.begin(), out.index.end());
  const auto by_offset = [&](std::uint32_t a, std::uint32_t b) {
    return out.items[a].entry.offset < out.items[b].entry.offset;
  };
  std::vector<std::uint32_t> order(out.items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) {
    std::sort(order.begin(), order.end(), by_offset);
    out.by_offset = std::move(order);
  }
  out.items.shrink_to_fit();
  out.names.shrink_to_fit();
  out.index.shrink_to_fit();
  return walked;
}

struct Search {
  enum Kind { FOUND, MISSING, AMBIGUOUS, LABEL, FAILED } kind = MISSING;
  FatEntry entry;
  Status status;          // FAILED: damage or a read error
  std::string ambiguity;  // AMBIGUOUS: which names match
};

// The entry `component` names in `listing`: the one spelt exactly as typed (AS_TYPED), else the
// one whose short name equals it upper-cased or whose long name equals it ignoring ASCII case.
// A label is compared as a short name, and only used when no file or directory matches.
Search search_listing(const Listing& listing, std::string_view component, Spelling spelling,
                      std::vector<std::size_t>& candidates) {
  if (component == "." || component == "..") return {};  // only the caller applies them
  const auto wanted_short = short_name_of(component);
  const auto wanted_long = comparable_name(component);
  // The entries whose hash is the component's, then only those the lookup's own test accepts.
  candidates.clear();  // in directory order
  auto gather = [&](std::uint32_t hash) {
    const auto first = std::lower_bound(listing.index.begin(), listing.index.end(),
                                        std::pair<std::uint32_t, std::uint32_t>{hash, 0});
    for (auto it = first; it != listing.index.end() && it->first == hash; ++it)
      candidates.push_back(it->second);
  };
  if (wanted_long) gather(long_hash(*wanted_long));
  if (wanted_short) gather(short_hash(wanted_short->data()));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [&](std::size_t index) {
    const Listing::Item& item = listing.items[index];
    const bool by_short = wanted_short && std::equal(wanted_short->begin(), wanted_short->end(),
                                                     item.entry.bytes.begin());
    const bool by_long = item.has_long_name && wanted_long &&
                         equal_ignoring_ascii_case(listing.long_name(item), *wanted_long);
    return !by_short && !by_long;
  });

  auto exact = [&](std::size_t index) {
    const Listing::Item& item = listing.items[index];
    return spelling == Spelling::AS_TYPED &&
           ((item.has_long_name && wanted_long && listing.long_name(item) == *wanted_long) ||
            shown_short_name(item.entry.bytes.data()) == component);
  };
  if (spelling == Spelling::AS_TYPED &&
      std::count_if(candidates.begin(), candidates.end(), exact) == 1)
    return {Search::FOUND,
            listing.items[*std::find_if(candidates.begin(), candidates.end(), exact)].entry,
            {},
            {}};
  if (candidates.size() == 1) return {Search::FOUND, listing.items[candidates[0]].entry, {}, {}};
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    names.reserve(candidates.size());
    for (const std::size_t index : candidates)
      names.push_back(listing.shown(listing.items[index]));
    return {Search::AMBIGUOUS, {}, {}, ambiguous_reason(names)};
  }
  if (wanted_short) {
    const std::string wanted = folded_short(wanted_short->data());
    for (const FatEntry& label : listing.labels)
      if (folded_short(label.bytes.data()) == wanted) return {Search::LABEL, label, {}, {}};
  }
  return {};
}

}  // namespace

const FatFileSystem::Listing* FatFileSystem::listing(const DirectoryKey& key, Status& status) {
  for (auto it = listings_.begin(); it != listings_.end(); ++it) {
    if (it->first == key) {
      listings_.splice(listings_.begin(), listings_, it);  // the most recent first
      return &listings_.front().second;
    }
  }
  FatReader fat(device_, shape_);
  Directory dir = directory_of(key);
  Listing read;
  status = read_listing(shape_, fat, sectors_, dir, read);
  if (status.failed()) return nullptr;
  if (listings_.size() == MAX_LISTINGS) listings_.pop_back();
  listings_.emplace_front(key, std::move(read));
  listings_.front().first.name = {};  // the path it came from is gone after this lookup
  return &listings_.front().second;
}

void FatFileSystem::remember_write(const FatEntry& entry) {
  for (auto& [key, cached] : listings_)
    if (Listing::Item* item = cached.at_offset(entry.offset)) item->entry = entry;
}

FatFileSystem::DirectoryKey FatFileSystem::root_key() const {
  DirectoryKey root;
  root.cluster = shape_.type == FatType::FAT32 ? shape_.root_cluster : 0;
  return root;
}

Status FatFileSystem::child_key(const DirectoryKey& parent, const FatEntry& entry,
                                const std::string& component, DirectoryKey& child) const {
  if (entry.is_label() || (entry.attributes() & ATTR_DIRECTORY) == 0)
    return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
  const std::uint32_t cluster = first_cluster(entry.bytes.data(), shape_.type);
  if (!shape_.valid_cluster(cluster)) {
    return damaged_volume("directory " + component + " starts at cluster " +
                          std::to_string(cluster) + ", outside the volume");
  }
  child.root = false;
  child.cluster = cluster;
  child.parent = parent.root ? 0 : parent.cluster;
  child.name = component;
  return Status::ok();
}

std::optional<FatEntry> FatFileSystem::held_entry(std::uint64_t handle) {
  if (handle == 0) return std::nullopt;
  FatEntry entry;
  entry.offset = handle - 1;
  if (!shape_.range.holds(entry.offset, ENTRY_SIZE) ||
      sectors_.read(entry.offset, entry.bytes).failed())
    return std::nullopt;
  // A listing hands out only the entries of files and directories.
  const std::uint8_t* e = entry.bytes.data();
  if (e[0] == 0x00 || e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x3F) == ATTR_LONG_NAME ||
      (e[11] & ATTR_VOLUME) != 0)
    return std::nullopt;
  return entry;
}

FatLookup FatFileSystem::find(const DosPath& path) {
  // A walk's entry by its place: the run holds the image, and only its own sets change it.
  if (std::optional<FatEntry> held = held_entry(path.held))
    return {Status::ok(), *held, shape_.type};
  DirectoryKey holder;
  return find(path, holder);
}

Status FatFileSystem::directory_key(const DosPath& path, DirectoryKey& dir) {
  dir = root_key();
  if (path.components.empty()) return Status::ok();
  DirectoryKey parent = root_key();
  FatEntry entry;
  if (std::optional<FatEntry> held = held_entry(path.held)) {
    // Only the directories above the one holding it are looked up: a folder of many entries
    // is never read whole to find one of them.
    if (path.components.size() > 1) {
      DosPath above = path;
      above.components.pop_back();
      above.held = 0;
      DirectoryKey holder;
      const FatLookup up = find(above, holder);
      if (up.status.failed()) return up.status;
      if (Status s = child_key(holder, up.entry, above.components.back(), parent); s.failed())
        return s;
    }
    entry = *held;
  } else {
    // The directory holding the entry, for the ".." check of the one listed.
    const FatLookup found = find(path, parent);
    if (found.status.failed()) return found.status;
    entry = found.entry;
  }
  return child_key(parent, entry, path.components.back(), dir);
}

FatLookup FatFileSystem::find(const DosPath& path, DirectoryKey& holder) {
  const FatShape& v = shape_;
  auto failure = [&](Status status) { return FatLookup{std::move(status), {}, v.type}; };
  // A volume is a drive of its own: its paths always start at its root.
  if (path.components.empty()) return failure(Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON));

  DirectoryKey dir = root_key();
  for (std::size_t i = 0;; ++i) {
    const bool last = i + 1 == path.components.size();
    const std::string& component = path.components[i];
    const std::uint16_t missing = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
    Status read;
    const Listing* entries = listing(dir, read);
    if (entries == nullptr) return failure(read);
    Search found = search_listing(*entries, component, path.spelling, candidates_);
    switch (found.kind) {
      case Search::FAILED: return failure(found.status);
      case Search::AMBIGUOUS: return failure(Status::fail(missing, found.ambiguity));
      case Search::MISSING:
        return failure(Status::fail(missing, last ? "no such file" : "no such directory"));
      case Search::LABEL:
      case Search::FOUND: break;
    }
    if (!v.range.holds(found.entry.offset, ENTRY_SIZE))
      return failure(damaged_volume("an entry outside the volume"));  // cannot happen: a guard
    if (last) {
      holder = dir;
      return {Status::ok(), found.entry, v.type};
    }
    DirectoryKey child;
    if (Status s = child_key(dir, found.entry, component, child); s.failed()) return failure(s);
    dir = child;
  }
}

Status FatFileSystem::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  DirectoryKey key;
  if (Status s = directory_key(path, key); s.failed()) return s;
  FatReader fat(device_, shape_);
  Directory dir = directory_of(key);
  LongNameCollector long_name;
  std::string comparable_long;  // the entry's long name, as a comparable name
  DirectoryEntry entry;         // each entry in turn, its strings' room kept
  Status walked =
      walk_directory(shape_, fat, sectors_, dir, [&](const std::uint8_t* e, std::uint64_t offset) {
        if (e[0] == 0xE5) return long_name.reset();  // deleted
        if ((e[11] & 0x3F) == ATTR_LONG_NAME) return long_name.take(e);
        // A dot entry out of place is never a name, a volume label no entry.
        if (e[0] == '.' || (e[11] & ATTR_VOLUME) != 0) return long_name.reset();
        const bool has_long_name = long_name.comparable_name_for(e, comparable_long);
        const std::string_view long_name_read =
            has_long_name ? std::string_view(comparable_long) : std::string_view();
        // Every field written again: a sink may have taken or changed the last entry's.
        entry.alias.clear();
        entry.link = entry.unnamable = false;
        entry.identity = NO_IDENTITY;
        entry.name = has_long_name ? shown_name(long_name_read) : shown_short_name(e);
        // The name a lookup finds the entry by: the long one where the name shown spells it,
        // else the short one (also for a long name no DOS path can carry).
        std::optional<std::string> comparable;
        // Shown as stored, the common case, the name finds itself; else it is read as a lookup
        // would.
        const bool by_long =
            has_long_name && (entry.name == long_name_read ||
                              ((comparable = comparable_name(entry.name)) &&
                               equal_ignoring_ascii_case(*comparable, long_name_read)));
        // A plain short name alone finds itself, as the check below would find.
        if ((!by_long || entry.name.size() > MAX_DOS_COMPONENT) &&
            (has_long_name || !is_plain_short_name(e))) {
          std::string short_shown = has_long_name ? shown_short_name(e) : entry.name;
          const std::optional<ShortName> again = short_name_of(short_shown);
          if (again && std::equal(again->begin(), again->end(), e)) {
            if (has_long_name) entry.alias = std::move(short_shown);
          } else if (!by_long) {
            entry.unnamable = true;
          }
        }
        entry.directory = (e[11] & ATTR_DIRECTORY) != 0;
        if (entry.directory) entry.identity = directory_identity(first_cluster(e, shape_.type));
        entry.handle = offset + 1;
        each(entry);
      });
  if (walked.failed()) return walked;
  listed = directory_identity(key.cluster);
  return Status::ok();
}

AttributeResult FatFileSystem::get(const DosPath& path) {
  const FatLookup found = find(path);
  if (found.status.failed()) return {found.status, 0};
  if (found.entry.is_label()) return {Status::fail(DOS_FILE_NOT_FOUND, LABEL_GET_REASON), 0};
  // The entry is told by where it lies on the device, its long name's entries or not.
  return {Status::ok(), found.entry.attributes(), 0, 0, Identity{7, found.entry.offset}};
}

Status FatFileSystem::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  // A held entry is read from the sector its set is made in; one found by name is checked below.
  const std::optional<FatEntry> held = held_entry(path.held);
  const FatLookup found = held ? FatLookup{Status::ok(), *held, shape_.type} : find(path);
  if (found.status.failed()) return found.status;
  // A volume larger than its partition is shown, never written: its layout is not what the
  // partition holds.
  if (!shape_.readable.larger.empty())
    return Status::fail(DOS_ACCESS_DENIED, damaged_reason(shape_.readable.larger));
  if (found.entry.is_label()) return Status::fail(DOS_ACCESS_DENIED, LABEL_SET_REASON);
  const std::uint8_t old = found.entry.attributes();
  const auto value = static_cast<std::uint8_t>((old & ATTR_DIRECTORY) | attributes);
  // The byte stored already: nothing is written (the entry found is the cached one, which keeps
  // every write of this run).
  if (value == old) return Status::ok();
  // Read again just before the one-byte change: it must still be the entry looked up.
  if (!held) {
    std::array<std::uint8_t, ENTRY_SIZE> again{};
    if (Status s = sectors_.read(found.entry.offset, again); s.failed()) return s;
    if (again != found.entry.bytes)
      return Status::fail(DOS_GENERAL_FAILURE, "the entry changed before it could be written");
  }
  if (Status s = sectors_.change(found.entry.offset + 11, std::span(&value, 1)); s.failed()) {
    listings_.clear();  // they keep what did not reach the disk
    return s;
  }
  FatEntry written = found.entry;
  written.bytes[11] = value;
  remember_write(written);
  return Status::ok();
}

Status FatFileSystem::flush() {
  Status written = sectors_.write_out();
  if (written.failed()) listings_.clear();  // they keep what did not reach the disk
  return written;
}

FatOpening open_fat(ImageDevice& device, const ByteRange& range) {
  const FatBootSector boot = read_fat_boot_sector(device, range);
  switch (boot.probe.kind) {
    case Probe::VOLUME: return {Status::ok(), FatFileSystem(device, boot.shape), ""};
    case Probe::DAMAGED: return {Status::fail(DOS_GENERAL_FAILURE, boot.probe.reason), {}, ""};
    case Probe::NONE: break;
  }
  return {Status::fail(DOS_GENERAL_FAILURE, "not a FAT volume"), {}, ""};
}

FatOpening open_fat(ImageDevice& device, int partition) {
  const Located located = locate_volume(
      device, partition, "FAT",
      [](ImageDevice& d, const ByteRange& range) { return read_fat_boot_sector(d, range).probe; });
  if (located.status.failed()) return {located.status, std::nullopt, ""};
  FatOpening opened = open_fat(device, located.range);  // the boot sector read again, a sector
  opened.write_refused = located.write_refused;
  return opened;
}

FatLookup find_in_image(ImageDevice& device, int partition, const DosPath& path) {
  FatOpening opened = open_fat(device, partition);
  if (!opened.file_system) return {opened.status, {}, {}};
  return opened.file_system->find(path);
}

AttributeResult get_image_attributes(ImageDevice& device, int partition, const DosPath& path) {
  FatOpening opened = open_fat(device, partition);
  if (!opened.file_system) return {opened.status, 0};
  return opened.file_system->get(path);
}

Status set_image_attributes(ImageDevice& device, int partition, const DosPath& path,
                            std::uint16_t attributes) {
  // Refused before the image is read, as the service refuses it before it looks.
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  FatOpening opened = open_fat(device, partition);
  if (!opened.file_system) return opened.status;
  if (!opened.write_refused.empty()) return Status::fail(DOS_ACCESS_DENIED, opened.write_refused);
  if (Status s = opened.file_system->set(path, attributes); s.failed()) return s;
  return opened.file_system->flush();
}

}  // namespace attrbyte::storage
