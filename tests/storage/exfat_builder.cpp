/*
 * Lays out an exFAT volume in an image that the caller owns. The constructor fixes the geometry,
 * writes the FATs, the root directory, the bitmap and the up-case table, then seals the boot
 * regions. Later entries pass from file() or mkdir() through entry_set() and raw() to next_slot(),
 * which finds room and grows the directory if it must. Two pieces of state tie this together:
 * next_free_, which only moves forward, and dirs_, keyed by first cluster. A directory must
 * therefore be made before anything is put in it.
 */
#include "exfat_builder.hpp"

#include <optional>
#include <stdexcept>

#include "storage/exfat/exfat_boot_sector.hpp"
#include "storage/exfat/exfat_volume.hpp"
#include "storage/names.hpp"

namespace attrbyte::storage::testing {

namespace {

constexpr std::uint32_t END = 0xFFFFFFFF;

// Low byte first, whatever the host's byte order: 0x0100 with width 2 becomes 00 01. Bytes of the
// value above the width are dropped.
void put_le(std::uint8_t* b, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    b[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::u16string utf16(const std::string& text) {
  return utf16_units(code_points(text).value());
}

// The table as stored: every unit, or (compressed) runs of units that map to themselves given as
// FFFFh and their count.
std::vector<std::uint8_t> up_case_table(bool compressed) {
  std::vector<std::uint16_t> units;
  for (std::uint32_t u = 0; u < 65536;) {
    std::uint32_t run = 0;
    // Without compression the run stays 0, so each unit is written out. With it, the first run is
    // 0 to 60h, stored as FFFFh, 0061h.
    while (compressed && u + run < 65536 &&
           ExfatBuilder::up_case(static_cast<char16_t>(u + run)) == u + run)
      ++run;
    // A run costs two units, so one of 1 or 2 gains nothing and is written out. The longest, from
    // 3CAh to FFFFh, is 64566 units and fits the 16-bit count.
    if (run > 2) {
      units.push_back(0xFFFF);
      units.push_back(static_cast<std::uint16_t>(run));
      u += run;
    } else {
      units.push_back(ExfatBuilder::up_case(static_cast<char16_t>(u)));
      ++u;
    }
  }
  std::vector<std::uint8_t> bytes(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i)
    put_le(&bytes[2 * i], units[i], 2);
  return bytes;
}

}  // namespace

char16_t ExfatBuilder::up_case(char16_t u) {
  if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - 32);
  // F7h is the division sign; subtracting 32 would fold it to the multiplication sign, D7h.
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char16_t>(u - 32);     // à-þ
  if (u == 0xFF) return 0x178;                                                       // ÿ
  // 3C2h is the final sigma; 32 below it, 3A2h, is no letter.
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<char16_t>(u - 32);  // α-ω
  return u;
}

ExfatBuilder::ExfatBuilder(SparseImage& image, ExfatGeometry g, std::uint64_t base)
    : image_(image),
      g_(g),
      base_(base),
      cluster_shift_(g.sector_shift + g.sectors_per_cluster_shift) {
  const std::uint64_t sector = std::uint64_t{1} << g.sector_shift;
  // One 4-byte entry per cluster plus the two reserved ones, rounded up to whole sectors: 1000
  // clusters need 4008 bytes, so 8 sectors of 512.
  const std::uint64_t fat_length = ((std::uint64_t{g.clusters} + 2) * 4 + sector - 1) / sector;
  // The main and backup boot regions take 12 sectors each, so the first FAT starts right behind
  // them.
  fat_sector_ = 24;
  heap_sector_ = fat_sector_ + fat_length * g.fats;
  const std::uint64_t volume_length =
      heap_sector_ + (std::uint64_t{g.clusters} << g.sectors_per_cluster_shift);

  std::vector<std::uint8_t> b(sector);
  b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
  std::copy_n("EXFAT   ", 8, b.begin() + 3);
  put_le(&b[72], volume_length, 8);
  put_le(&b[80], fat_sector_, 4);
  put_le(&b[84], fat_length, 4);
  put_le(&b[88], heap_sector_, 4);
  put_le(&b[92], g.clusters, 4);
  put_le(&b[100], 0x1234ABCD, 4);
  put_le(&b[104], 0x0100, 2);
  b[108] = static_cast<std::uint8_t>(g.sector_shift);
  b[109] = static_cast<std::uint8_t>(g.sectors_per_cluster_shift);
  b[110] = g.fats;
  b[111] = 0x80;
  b[112] = 0xFF;
  b[510] = 0x55, b[511] = 0xAA;
  // Root directory first, so that it is cluster 2 .. ; then the bitmap and the up-case table.
  set_fat(0, 0xFFFFFFF8);
  set_fat(1, END);
  // The root cluster must be known before the boot sector is stored, since byte 96 names it.
  root_cluster_ = allocate(false);
  put_le(&b[96], root_cluster_, 4);
  image_.put(base_, b);
  for (std::uint64_t s = 1; s <= 8; ++s) {  // the extended boot sectors' signature
    std::vector<std::uint8_t> ext(4);
    put_le(ext.data(), 0xAA550000, 4);
    image_.put(base_ + s * sector + sector - 4, ext);
  }
  // Registered before the first raw(kRoot, ...), because next_slot() looks the directory up here.
  dirs_[root_cluster_].clusters = {root_cluster_};

  const std::uint64_t bitmap_bytes = (g.clusters + 7) / 8;
  const std::uint32_t bitmap = allocate(true);
  // The first cluster is already taken, so the count starts one cluster in. Nothing else allocates
  // during the loop, so more - 1 is the previous cluster of the chain.
  for (std::uint64_t n = cluster_bytes(); n < bitmap_bytes; n += cluster_bytes()) {
    const std::uint32_t more = allocate(true);
    set_fat(more - 1, more);
  }
  ExfatEntry e{};
  e[0] = 0x81;
  put_le(&e[20], bitmap, 4);
  put_le(&e[24], bitmap_bytes, 8);
  raw(kRoot, {e});

  const std::vector<std::uint8_t> table = up_case_table(g.compressed_up_case);
  up_case_cluster_ = allocate(true);
  for (std::uint64_t n = cluster_bytes(); n < table.size(); n += cluster_bytes()) {
    const std::uint32_t more = allocate(true);
    set_fat(more - 1, more);
  }
  // A single write is enough for the whole table because its clusters are adjacent.
  image_.put(cluster_offset(up_case_cluster_), table);
  e = {};
  e[0] = 0x82;
  put_le(&e[4], exfat_table_checksum(table.data(), table.size()), 4);
  put_le(&e[20], up_case_cluster_, 4);
  put_le(&e[24], table.size(), 8);
  up_case_entry_ = raw(kRoot, {e});
  seal();
}

// Works from the image, not from saved values, so it picks up whatever a test has put in the first
// 11 sectors. Sector 11 is filled with the repeated checksum, and the 12 sectors are then copied
// over the backup too.
void ExfatBuilder::seal() {
  const std::uint64_t sector = std::uint64_t{1} << g_.sector_shift;
  std::vector<std::uint8_t> region(11 * sector);
  for (std::uint64_t i = 0; i < region.size(); ++i)
    region[i] = image_.at(base_ + i);
  const std::uint32_t sum = exfat_boot_checksum(region.data(), region.size());
  std::vector<std::uint8_t> checksums(sector);
  for (std::uint64_t at = 0; at < sector; at += 4)
    put_le(&checksums[at], sum, 4);
  region.insert(region.end(), checksums.begin(), checksums.end());
  image_.put(base_, region);
  image_.put(base_ + 12 * sector, region);  // the backup boot region
}

std::uint32_t ExfatBuilder::allocate(bool contiguous) {
  // Scattered clusters leave a gap, so that a reader that does not follow the FAT goes astray.
  const std::uint32_t cluster = next_free_;
  next_free_ += contiguous ? 1 : 2;
  // Numbering starts at 2, so 1000 clusters end at number 1001.
  if (cluster > g_.clusters + 1) throw std::runtime_error("the volume is full");
  // Each cluster starts as a chain of its own; a caller that extends a chain links the previous
  // cluster to it afterwards.
  set_fat(cluster, END);
  return cluster;
}

std::uint64_t ExfatBuilder::fat_offset(std::uint32_t which) const {
  // Holds because the heap directly follows the FATs: with two FATs of 8 sectors the heap is at
  // 40, and (40 - 24) / 2 gives 8 again.
  const std::uint64_t fat_sectors = (heap_sector_ - fat_sector_) / g_.fats;
  return base_ + ((fat_sector_ + which * fat_sectors) << g_.sector_shift);
}

void ExfatBuilder::set_fat(std::uint32_t cluster, std::uint32_t value) {
  for (std::uint32_t f = 0; f < g_.fats; ++f)
    put(fat_offset(f) + std::uint64_t{cluster} * 4, value, 4);
}

void ExfatBuilder::put(std::uint64_t offset, std::uint64_t value, int width) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(width));
  put_le(b.data(), value, width);
  image_.put(offset, b);
}

std::uint64_t ExfatBuilder::cluster_offset(std::uint32_t cluster) const {
  // Cluster 2 is the first of the heap, so a lower number has no place here. With the default
  // geometry the heap is at sector 32, and cluster 4 lies at 16384 + 1024 = 17408.
  return base_ + (heap_sector_ << g_.sector_shift) + (std::uint64_t{cluster - 2} << cluster_shift_);
}

const std::vector<std::uint32_t>& ExfatBuilder::clusters_of(std::uint32_t directory) const {
  return dirs_.at(handle(directory)).clusters;
}

std::vector<ExfatEntry> ExfatBuilder::entry_set(const std::string& name, std::uint16_t attributes,
                                                std::uint32_t first_cluster, std::uint64_t length,
                                                bool contiguous) const {
  const std::u16string units = utf16(name);
  // A name entry holds 15 units: 31 units need 3 entries, which makes a set of 5.
  const std::size_t names = (units.size() + 14) / 15;
  std::vector<ExfatEntry> set(2 + names, ExfatEntry{});
  set[0][0] = 0x85;
  // Counts the entries after the first: the stream entry and the name entries.
  set[0][1] = static_cast<std::uint8_t>(1 + names);
  put_le(&set[0][4], attributes, 2);
  set[1][0] = 0xC0;
  set[1][1] = static_cast<std::uint8_t>(0x01 | (contiguous ? 0x02 : 0));
  // The length is one byte, so a name can have at most 255 units.
  set[1][3] = static_cast<std::uint8_t>(units.size());
  // Taken over the up-cased name, so spellings that differ only in case hash alike. Each byte, low
  // one first, is added after a rotation right by one bit.
  std::uint16_t hash = 0;
  for (char16_t u : units) {
    const char16_t up = up_case(u);
    for (const std::uint8_t byte :
         {static_cast<std::uint8_t>(up), static_cast<std::uint8_t>(up >> 8)})
      hash = static_cast<std::uint16_t>(((hash & 1) != 0 ? 0x8000 : 0) + (hash >> 1) + byte);
  }
  put_le(&set[1][4], hash, 2);
  put_le(&set[1][8], length, 8);
  put_le(&set[1][20], first_cluster, 4);
  put_le(&set[1][24], length, 8);
  for (std::size_t k = 0; k < units.size(); ++k) {
    ExfatEntry& n = set[2 + k / 15];
    n[0] = 0xC1;
    // Units start at byte 2 of their entry: unit 14 goes to byte 30 of the first name entry, unit
    // 15 to byte 2 of the second.
    put_le(&n[2 + 2 * (k % 15)], units[k], 2);
  }
  for (std::size_t k = 2; k < set.size(); ++k)
    if (set[k][0] == 0) set[k][0] = 0xC1;
  std::vector<std::uint8_t> bytes;
  for (const ExfatEntry& e : set)
    bytes.insert(bytes.end(), e.begin(), e.end());
  // Last, because the sum covers every entry. Its own two bytes do not count towards it, so a
  // stored set can be summed again as it stands.
  put_le(&set[0][2], exfat_set_checksum(bytes.data(), bytes.size()), 2);
  return set;
}

std::uint64_t ExfatBuilder::next_slot(std::uint32_t directory) {
  Dir& dir = dirs_.at(handle(directory));
  const std::uint64_t per_cluster = cluster_bytes() / 32;
  // Slots are never given back, so used equals the capacity exactly when the last cluster is full.
  if (dir.used == dir.clusters.size() * per_cluster) {
    // It has no chain to extend, and the cluster behind it may belong to something else.
    if (dir.contiguous) throw std::runtime_error("a contiguous directory is full");
    const std::uint32_t more = allocate(false);
    set_fat(dir.clusters.back(), more);
    dir.clusters.push_back(more);
    if (dir.set != 0) {  // the directory's own DataLength grows, and its set's checksum with it
      const std::vector<std::uint64_t> offsets = set_offsets(dir.set);
      const std::uint64_t length = dir.clusters.size() * cluster_bytes();
      put(offsets[1] + 8, length, 8);
      put(offsets[1] + 24, length, 8);
      // Read back only after both lengths are stored, so that the sum covers the new values.
      std::vector<std::uint8_t> bytes;
      for (const std::uint64_t at : offsets)
        for (std::uint64_t i = 0; i < 32; ++i)
          bytes.push_back(image_.at(at + i));
      put(dir.set + 2, exfat_set_checksum(bytes.data(), bytes.size()), 2);
    }
  }
  const std::uint32_t index = dir.used++;
  // With 16 entries to a cluster, index 17 is the second entry of the second cluster, at byte 32.
  return cluster_offset(dir.clusters[index / per_cluster]) + (index % per_cluster) * 32;
}

std::vector<std::uint64_t> ExfatBuilder::set_offsets(std::uint64_t offset) const {
  // Sets are written entry after entry, so each entry follows the one before it in its
  // directory's cluster order.
  for (const auto& [first, dir] : dirs_) {
    for (std::size_t c = 0; c < dir.clusters.size(); ++c) {
      const std::uint64_t start = cluster_offset(dir.clusters[c]);
      if (offset < start || offset >= start + cluster_bytes()) continue;
      std::vector<std::uint64_t> offsets;
      // The count comes from the image, so a test that alters it alters how many offsets are
      // returned.
      const std::uint32_t count = 1 + image_.at(offset + 1);
      std::size_t cluster = c;
      std::uint64_t at = offset;
      for (std::uint32_t k = 0; k < count; ++k) {
        // At a cluster's end the set goes on in the directory's next cluster, which need not be
        // adjacent. A count that runs past the last cluster makes at() throw.
        if (at == cluster_offset(dir.clusters[cluster]) + cluster_bytes())
          at = cluster_offset(dir.clusters.at(++cluster));
        offsets.push_back(at);
        at += 32;
      }
      return offsets;
    }
  }
  throw std::runtime_error("no entry set there");
}

// Slots are taken one at a time, so a set may straddle two clusters. With no entries the result is
// 0.
std::uint64_t ExfatBuilder::raw(std::uint32_t directory, const std::vector<ExfatEntry>& entries) {
  std::uint64_t first = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::uint64_t at = next_slot(directory);
    if (k == 0) first = at;
    image_.put(at, entries[k]);
  }
  return first;
}

std::uint64_t ExfatBuilder::file(std::uint32_t directory, const std::string& name,
                                 std::uint16_t attributes) {
  return raw(directory, entry_set(name, attributes));
}

std::uint32_t ExfatBuilder::mkdir(std::uint32_t parent, const std::string& name, bool contiguous,
                                  std::uint32_t clusters) {
  Dir dir;
  dir.contiguous = contiguous;
  for (std::uint32_t k = 0; k < clusters; ++k) {
    const std::uint32_t cluster = allocate(contiguous);
    // Links the previous cluster to the new one; the last keeps the end mark from allocate().
    if (!dir.clusters.empty() && !contiguous) set_fat(dir.clusters.back(), cluster);
    dir.clusters.push_back(cluster);
  }
  if (contiguous)  // its FAT entries mean nothing: left free, as exFAT writers leave them
    for (std::uint32_t cluster : dir.clusters)
      set_fat(cluster, 0);
  // There must be at least one cluster, since the first serves as the handle.
  const std::uint32_t first = dir.clusters.front();
  // The parent must already be known. If it is full, it grows here, after the new directory's
  // clusters were taken.
  dir.set = raw(parent, entry_set(name, 0x10, first, clusters * cluster_bytes(), contiguous));
  dirs_[first] = dir;
  return first;
}

}  // namespace attrbyte::storage::testing
