/*
 * Lays out a FAT12, FAT16 or FAT32 volume in a block map and adds directory entries to it on
 * demand. The constructor derives the sector layout and writes the boot sector and first FAT
 * entries; later calls take clusters from a rising counter, link them through the FAT and fill
 * 32-byte slots in order. Slot counts and chain tails are kept in memory per directory, while the
 * walk to a slot reads the FAT back from the image. All layout goes through the uncounted put, so
 * byte_writes_ reflects the device interface alone.
 */
#include "fat_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace attrbyte::storage::testing {

bool SparseImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Subtracting instead of adding keeps a huge offset from wrapping round; the first test ensures
  // size_ - offset cannot go below zero. A refused read leaves out and the count untouched.
  if (offset > size_ || out.size() > size_ - offset) {
    error_ = PAST_THE_END;
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = at(offset + i);
  bytes_read_ += out.size();
  return true;
}

bool SparseImage::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) {
    error_ = PAST_THE_END;
    return false;
  }
  put(offset, bytes);
  byte_writes_ += static_cast<int>(bytes.size());
  return true;
}

void SparseImage::put(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Indexing creates an empty vector for a new block, and the next line turns that into zeros.
    // Two bytes at offset 4095 land in block 0 at 4095 and block 1 at 0. size_ is not consulted
    // here; read and write enforce it.
    auto& block = blocks_[(offset + i) / kBlock];
    if (block.empty()) block.resize(kBlock, 0);
    block[(offset + i) % kBlock] = bytes[i];
  }
}

// Uses find, not indexing, so that looking at a byte never creates its block.
std::uint8_t SparseImage::at(std::uint64_t offset) const {
  const auto block = blocks_.find(offset / kBlock);
  return block == blocks_.end() ? 0 : block->second[offset % kBlock];
}

// Zero bytes are left out, so a byte set back to 0 equals one never touched, and two maps are
// equal exactly when both images hold the same bytes.
std::map<std::uint64_t, std::uint8_t> SparseImage::written() const {
  std::map<std::uint64_t, std::uint8_t> all;
  for (const auto& [index, block] : blocks_)
    for (std::uint64_t i = 0; i < kBlock; ++i)
      if (block[i] != 0) all[index * kBlock + i] = block[i];
  return all;
}

namespace {

// Little-endian; bits above width bytes are dropped. 0x1234 with width 2 gives 34 12.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. Each long-name piece
// carries the result, which ties it to its 8.3 entry.
std::uint8_t checksum(const std::array<std::uint8_t, 11>& name) {
  std::uint8_t s = 0;
  for (std::uint8_t c : name)
    s = static_cast<std::uint8_t>(((s & 1) << 7) + (s >> 1) + c);
  return s;
}

// UTF-8 to UTF-16 code units (enough for the tests' names).
std::vector<std::uint16_t> utf16(const std::string& text) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    char32_t cp = c;
    // The lead byte tells how many continuation bytes follow, and the mask keeps its payload bits.
    // C3 A9 gives extra 1, then 3, then 3 << 6 | 0x29 = 0xE9. The text must end on a complete
    // sequence.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (extra > 0) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k)
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: 0x1F600 becomes D83D DE00.
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace

std::array<std::uint8_t, 11> FatBuilder::name11(const std::string& name83) {
  std::array<std::uint8_t, 11> n;
  n.fill(' ');
  // Handled apart because splitting at the first dot would leave an empty base.
  if (name83 == "." || name83 == "..") {
    std::copy(name83.begin(), name83.end(), n.begin());
    return n;
  }
  const std::size_t dot = name83.find('.');
  const std::string base = name83.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name83.substr(dot + 1);
  // Padding is already in place: README.TXT becomes "README  TXT". Case is kept as given. The base
  // may have up to 8 characters and the extension up to 3, as nothing is shortened here.
  std::copy(base.begin(), base.end(), n.begin());
  std::copy(ext.begin(), ext.end(), n.begin() + 8);
  return n;
}

FatBuilder::FatBuilder(SparseImage& image, Geometry g, std::uint64_t base)
    : image_(image), g_(g), base_(base) {
  const std::uint32_t bits = g.fat32 ? 32 : g.clusters < 4085 ? 12 : 16;
  // The two extra entries are the reserved ones, 0 and 1. The default 400 clusters need 402 * 12 /
  // 8 = 603 bytes, rounded up to 2 sectors.
  fat_size_ = static_cast<std::uint32_t>(
      ((std::uint64_t{g.clusters} + 2) * bits / 8 + g.bytes_per_sector - 1) / g.bytes_per_sector);
  const std::uint32_t root_sectors = g.root_entries * 32u / g.bytes_per_sector;
  // Counted in sectors from base_. By default 1 + 2 * 2 + 4 = 9; with FAT32's 0 root entries the
  // data follows the FATs directly.
  first_data_ = g.reserved + g.fats * fat_size_ + root_sectors;
  const std::uint64_t total = first_data_ + std::uint64_t{g.clusters} * g.sectors_per_cluster;

  std::vector<std::uint8_t> boot(512, 0);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  put(boot, 11, g.bytes_per_sector, 2);
  boot[13] = g.sectors_per_cluster;
  put(boot, 14, g.reserved, 2);
  boot[16] = g.fats;
  put(boot, 17, g.root_entries, 2);
  // The sector count goes in the 16-bit field if it fits, otherwise in the 32-bit one; the unused
  // field stays 0.
  if (total < 65536 && !g.fat32)
    put(boot, 19, total, 2);
  else
    put(boot, 32, total, 4);
  boot[21] = 0xF8;
  if (g.fat32) {
    put(boot, 36, fat_size_, 4);
    put(boot, 44, 2, 4);  // the root cluster
  } else {
    put(boot, 22, fat_size_, 2);
  }
  boot[510] = 0x55;
  boot[511] = 0xAA;
  image_.put(base_, boot);
  // Entry 0 repeats the media byte 0xF8 in its low bits; set_fat cuts the value to the entry
  // width, giving 0xFF8 on FAT12.
  set_fat(0, 0x0FFFFFF8);
  set_fat(1, end_of_chain());
  // Cluster 2 is the FAT32 root, which is why next_free_ starts at 3.
  if (g.fat32) set_fat(2, end_of_chain());
}

std::uint32_t FatBuilder::end_of_chain() const {
  return g_.fat32 ? 0x0FFFFFFF : g_.clusters < 4085 ? 0xFFF : 0xFFFF;
}

void FatBuilder::set_fat(std::uint32_t cluster, std::uint32_t value) {
  // Every FAT copy gets the value, so the copies stay alike.
  for (std::uint32_t f = 0; f < g_.fats; ++f) {
    const std::uint64_t fat =
        base_ + (g_.reserved + std::uint64_t{f} * fat_size_) * g_.bytes_per_sector;
    if (g_.fat32) {
      std::vector<std::uint8_t> b(4);
      put(b, 0, value, 4);
      image_.put(fat + 4ull * cluster, b);
    } else if (g_.clusters >= 4085) {
      std::vector<std::uint8_t> b(2);
      put(b, 0, value, 2);
      image_.put(fat + 2ull * cluster, b);
    } else {
      // Two 12-bit entries share three bytes. Cluster 3 starts at byte 4 and takes the upper 12
      // bits of that word; the low nibble belongs to cluster 2 and must survive, hence the read
      // before the write.
      const std::uint64_t at = fat + cluster + cluster / 2;
      std::uint16_t raw = static_cast<std::uint16_t>(image_.at(at) | image_.at(at + 1) << 8);
      if (cluster & 1)
        raw = static_cast<std::uint16_t>((raw & 0x000F) | (value & 0xFFF) << 4);
      else
        raw = static_cast<std::uint16_t>((raw & 0xF000) | (value & 0xFFF));
      std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(raw),
                                     static_cast<std::uint8_t>(raw >> 8)};
      image_.put(at, b);
    }
  }
}

std::uint32_t FatBuilder::allocate() {
  const std::uint32_t c = next_free_++;
  set_fat(c, end_of_chain());
  return c;
}

// Data clusters are numbered from 2, so cluster 2 lies at first_data_ and smaller numbers have no
// place here.
std::uint64_t FatBuilder::cluster_offset(std::uint32_t cluster) const {
  return base_ +
         (first_data_ + std::uint64_t{cluster - 2} * g_.sectors_per_cluster) * g_.bytes_per_sector;
}

std::uint32_t FatBuilder::extend(std::uint32_t directory) {
  const std::uint32_t start = directory == kRoot ? root_cluster() : directory;
  const auto last = last_cluster_.find(start);
  // No recorded tail means the directory still has its single first cluster. The tail comes from
  // last_cluster_, not from the FAT, so links changed through set_fat are not noticed here.
  const std::uint32_t tail = last == last_cluster_.end() ? start : last->second;
  const std::uint32_t added = allocate();
  set_fat(tail, added);
  last_cluster_[start] = added;
  return added;
}

std::uint64_t FatBuilder::next_slot(std::uint32_t directory) {
  // Counted under the number as passed: a FAT32 root must be named kRoot throughout, since 2 would
  // start a second count from slot 0.
  const std::uint32_t index = used_[directory]++;
  // The FAT12 and FAT16 root is a fixed area between the FATs and the data, so it cannot grow.
  if (directory == kRoot && !g_.fat32) {
    if (index >= g_.root_entries) throw std::runtime_error("root full");
    return base_ + (g_.reserved + std::uint64_t{g_.fats} * fat_size_) * g_.bytes_per_sector +
           32ull * index;
  }
  // Walk the directory's chain to the cluster that holds entry `index`.
  std::uint32_t cluster = directory == kRoot ? root_cluster() : directory;
  // With 16 entries per cluster, index 35 takes 2 hops and lands in slot 3. Counting hops keeps
  // the walk finite even if a test has made the chain loop.
  for (std::uint32_t k = index / entries_per_cluster(); k > 0; --k) {
    const std::uint64_t fat = base_ + std::uint64_t{g_.reserved} * g_.bytes_per_sector;
    std::uint32_t next = 0;
    if (g_.fat32)
      for (int i = 3; i >= 0; --i)
        next = next << 8 | image_.at(fat + 4ull * cluster + i);
    else if (g_.clusters >= 4085)
      next = image_.at(fat + 2ull * cluster) | image_.at(fat + 2ull * cluster + 1) << 8;
    else {
      const std::uint64_t at = fat + cluster + cluster / 2;
      const std::uint32_t raw = image_.at(at) | image_.at(at + 1) << 8;
      next = (cluster & 1) ? raw >> 4 : raw & 0xFFF;
    }
    // The mask gives the lowest end-of-chain value for the type, such as 0xFF8 on FAT12. Reaching
    // it means the directory is full, so it grows by one cluster.
    if (next >= (end_of_chain() & 0x0FFFFFF8)) next = extend(directory);
    cluster = next;
  }
  return cluster_offset(cluster) + 32ull * (index % entries_per_cluster());
}

std::uint64_t FatBuilder::raw_entry(std::uint32_t directory,
                                    const std::array<std::uint8_t, 32>& entry) {
  const std::uint64_t at = next_slot(directory);
  image_.put(at, entry);
  return at;
}

std::uint64_t FatBuilder::file(std::uint32_t directory, const std::string& name83,
                               std::uint8_t attributes, const std::string& long_name) {
  const auto name = name11(name83);
  if (!long_name.empty()) {
    std::vector<std::uint16_t> units = utf16(long_name);
    // A 15-unit name becomes 16 with its terminator and is filled with 0xFFFF to 26, two pieces.
    units.push_back(0);
    while (units.size() % 13)
      units.push_back(0xFFFF);
    const int pieces = static_cast<int>(units.size() / 13);
    static constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Pieces go in last first, directly before the 8.3 entry; 0x40 marks the last one. Two pieces
    // are numbered 0x42, then 0x01.
    for (int p = pieces; p >= 1; --p) {
      std::array<std::uint8_t, 32> e{};
      e[0] = static_cast<std::uint8_t>(p | (p == pieces ? 0x40 : 0));
      e[11] = 0x0F;
      e[13] = checksum(name);
      for (int k = 0; k < 13; ++k) {
        const std::uint16_t u =
            units[static_cast<std::size_t>(p - 1) * 13 + static_cast<std::size_t>(k)];
        const auto at = static_cast<std::size_t>(offsets[k]);
        e[at] = static_cast<std::uint8_t>(u);
        e[at + 1] = static_cast<std::uint8_t>(u >> 8);
      }
      raw_entry(directory, e);
    }
  }
  std::array<std::uint8_t, 32> e{};
  std::copy(name.begin(), name.end(), e.begin());
  e[11] = attributes;
  e[12] = 0x18;  // what mtools writes for lower-case names: must stay as it is
  e[22] = 0x34;  // a write time and date, which a set must not touch
  e[24] = 0x56;
  // The offset returned is that of the 8.3 entry, not of the first long-name piece. Its cluster
  // and size fields are still 0.
  return raw_entry(directory, e);
}

// The number is split across two fields: 70000 (0x11170) stores 0x1170 at 26 and 1 at 20. On FAT12
// and FAT16 the bytes at 20 are left alone.
void FatBuilder::set_first_cluster(std::uint64_t entry, std::uint32_t cluster) {
  const std::vector<std::uint8_t> lo = {static_cast<std::uint8_t>(cluster),
                                        static_cast<std::uint8_t>(cluster >> 8)};
  const std::vector<std::uint8_t> hi = {static_cast<std::uint8_t>(cluster >> 16),
                                        static_cast<std::uint8_t>(cluster >> 24)};
  image_.put(entry + 26, lo);
  if (g_.fat32) image_.put(entry + 20, hi);
}

std::uint32_t FatBuilder::mkdir(std::uint32_t parent, const std::string& name83,
                                const std::string& long_name) {
  // Taken before the parent's entry is written, since that entry may itself make the parent grow
  // and take the next cluster. "." and ".." then fill the new directory's first two slots.
  const std::uint32_t cluster = allocate();
  set_first_cluster(file(parent, name83, 0x10, long_name), cluster);
  set_first_cluster(file(cluster, ".", 0x10), cluster);
  set_first_cluster(file(cluster, "..", 0x10), parent == kRoot ? 0 : parent);  // 0: the root
  return cluster;
}

void write_mbr(SparseImage& image, const std::vector<MbrPartition>& partitions,
               std::uint64_t sector) {
  std::vector<std::uint8_t> mbr(512, 0);
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    // Four 16-byte entries fit between 0x1BE and the signature at 510, so partitions may hold at
    // most four.
    const std::size_t e = 0x1BE + 16 * i;
    mbr[e + 4] = partitions[i].type;
    put(mbr, e + 8, partitions[i].first, 4);
    put(mbr, e + 12, partitions[i].count, 4);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  image.put(sector * 512, mbr);
}

DosPath dos_path(std::string_view text, Spelling spelling) {
  DosPath path;
  path.spelling = spelling;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is closed too. Empty components are
  // dropped: \SUB\FILE.TXT gives SUB and FILE.TXT.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\\' && text[i] != '/') continue;
    if (i > start) path.components.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return path;
}

}  // namespace attrbyte::storage::testing
