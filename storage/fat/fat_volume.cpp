#include "storage/fat/fat_volume.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

namespace attrbyte::storage {

namespace {

constexpr std::uint8_t ATTR_VOLUME = 0x08;
constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;  // under the mask 3Fh
constexpr std::uint16_t SETTABLE = 0x27;
constexpr std::uint32_t MAX_DIRECTORY_ENTRIES = 65536;
constexpr std::uint64_t ENTRY_SIZE = 32;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The volume's shape, from a boot sector that passed every check.
struct FatShape {
  std::uint64_t base = 0;  // byte offset of the volume in the image
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t root_entries = 0;
  std::uint32_t first_data_sector = 0;
  std::uint32_t clusters = 0;  // N: clusters 2 .. N+1 exist
  std::uint32_t root_cluster = 0;
  std::uint64_t fat_offset = 0;   // of the FAT that is read
  std::uint64_t root_offset = 0;  // FAT12/16: the fixed root region
  FatType type = FatType::FAT12;

  std::uint64_t cluster_bytes() const {
    return std::uint64_t{bytes_per_sector} * sectors_per_cluster;
  }
  std::uint64_t cluster_offset(std::uint32_t cluster) const {
    return base +
           (std::uint64_t{first_data_sector} + std::uint64_t{cluster - 2} * sectors_per_cluster) *
               bytes_per_sector;
  }
  bool valid_cluster(std::uint32_t c) const { return c >= 2 && c <= clusters + 1; }
};

bool power_of_two(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// Validates the boot sector at `base`; nothing of it is trusted before.
std::optional<FatShape> read_volume(ImageDevice& image, std::uint64_t base) {
  std::array<std::uint8_t, 512> b{};
  if (!image.read(base, b)) return std::nullopt;
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return std::nullopt;
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  FatShape v;
  v.base = base;
  v.bytes_per_sector = le16(&b[11]);
  v.sectors_per_cluster = b[13];
  const std::uint32_t reserved = le16(&b[14]);
  const std::uint32_t fats = b[16];
  v.root_entries = le16(&b[17]);
  const std::uint32_t total16 = le16(&b[19]);
  const std::uint8_t media = b[21];
  const std::uint32_t fat_size16 = le16(&b[22]);
  const std::uint32_t total32 = le32(&b[32]);

  if (v.bytes_per_sector != 512 && v.bytes_per_sector != 1024 && v.bytes_per_sector != 2048 &&
      v.bytes_per_sector != 4096)
    return std::nullopt;
  if (!power_of_two(v.sectors_per_cluster) || v.sectors_per_cluster > 128 ||
      v.cluster_bytes() > 32768)
    return std::nullopt;
  if (reserved < 1 || fats < 1) return std::nullopt;
  if (media != 0xF0 && media < 0xF8) return std::nullopt;

  const bool fat32_shaped = fat_size16 == 0 && v.root_entries == 0;
  const std::uint32_t fat_size = fat32_shaped ? le32(&b[36]) : fat_size16;
  const std::uint32_t total = total16 != 0 ? total16 : total32;
  if (fat_size == 0 || total == 0) return std::nullopt;
  if (!fat32_shaped && (v.root_entries * ENTRY_SIZE) % v.bytes_per_sector != 0) return std::nullopt;

  const std::uint64_t root_sectors =
      (std::uint64_t{v.root_entries} * ENTRY_SIZE + v.bytes_per_sector - 1) / v.bytes_per_sector;
  const std::uint64_t first_data = reserved + std::uint64_t{fats} * fat_size + root_sectors;
  if (first_data >= total) return std::nullopt;
  v.first_data_sector = static_cast<std::uint32_t>(first_data);
  v.clusters = static_cast<std::uint32_t>((total - first_data) / v.sectors_per_cluster);
  v.type = v.clusters < 4085    ? FatType::FAT12
           : v.clusters < 65525 ? FatType::FAT16
                                : FatType::FAT32;
  if ((v.type == FatType::FAT32) != fat32_shaped) return std::nullopt;

  // The FAT must hold an entry for every cluster, and the volume must lie inside the image.
  const std::uint64_t entry_bits = v.type == FatType::FAT12   ? 12
                                   : v.type == FatType::FAT16 ? 16
                                                              : 32;
  if (std::uint64_t{fat_size} * v.bytes_per_sector * 8 <
      (std::uint64_t{v.clusters} + 2) * entry_bits)
    return std::nullopt;
  const std::uint64_t volume_bytes = std::uint64_t{total} * v.bytes_per_sector;
  if (base > image.size() || volume_bytes > image.size() - base) return std::nullopt;

  std::uint32_t active_fat = 0;
  if (v.type == FatType::FAT32) {
    const std::uint16_t flags = le16(&b[40]);
    if (total16 != 0 || le16(&b[42]) != 0) return std::nullopt;
    v.root_cluster = le32(&b[44]);
    if (!v.valid_cluster(v.root_cluster)) return std::nullopt;
    if ((flags & 0x80) != 0) active_fat = flags & 0x0F;  // mirroring off: one FAT is active
    if (active_fat >= fats) return std::nullopt;
  }
  v.fat_offset =
      base + (std::uint64_t{reserved} + std::uint64_t{active_fat} * fat_size) * v.bytes_per_sector;
  v.root_offset =
      base + (std::uint64_t{reserved} + std::uint64_t{fats} * fat_size) * v.bytes_per_sector;
  return v;
}

// The bare volume, or the partition's; nullopt when there is no valid FAT volume there.
std::optional<FatShape> open_volume(ImageDevice& image, int partition) {
  if (partition == 0) {
    if (auto v = read_volume(image, 0)) return v;
  }
  std::array<std::uint8_t, 512> mbr{};
  if (!image.read(0, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return std::nullopt;
  for (int i = 1; i <= 4; ++i) {
    if (partition != 0 && partition != i) continue;
    const std::uint8_t* e = &mbr[0x1BE + 16 * (i - 1)];
    const std::uint8_t type = e[4];
    const std::uint32_t first = le32(&e[8]);
    // The type byte is only a hint; the boot sector it points at decides. Extended partitions
    // and GPT are not FAT volumes.
    if (type == 0 || type == 0x05 || type == 0x0F || type == 0xEE || le32(&e[12]) == 0) continue;
    if (auto v = read_volume(image, std::uint64_t{first} * 512)) return v;
  }
  return std::nullopt;
}

// Reads FAT entries through a one-sector cache: a chain's entries mostly share sectors.
class FatReader {
 public:
  FatReader(ImageDevice& image, const FatShape& v)
      : image_(image), v_(v), sector_(v.bytes_per_sector) {}

  enum class Next { CLUSTER, END, DAMAGED };
  Next next(std::uint32_t cluster, std::uint32_t& out) {
    std::uint64_t value = 0;
    std::uint32_t bad = 0;
    switch (v_.type) {
      case FatType::FAT12: {
        const std::uint64_t at = cluster + cluster / 2;
        std::uint8_t lo = 0, hi = 0;
        if (!byte(at, lo) || !byte(at + 1, hi)) return Next::DAMAGED;
        const std::uint32_t raw = lo | hi << 8;
        value = (cluster & 1) != 0 ? raw >> 4 : raw & 0x0FFF;
        bad = 0xFF7;
        break;
      }
      case FatType::FAT16:
      case FatType::FAT32: {
        const int width = v_.type == FatType::FAT16 ? 2 : 4;
        for (int i = width - 1; i >= 0; --i) {
          std::uint8_t b = 0;
          if (!byte(std::uint64_t{cluster} * width + static_cast<std::uint64_t>(i), b))
            return Next::DAMAGED;
          value = (value << 8) | b;
        }
        if (v_.type == FatType::FAT32) value &= 0x0FFFFFFF;
        bad = v_.type == FatType::FAT16 ? 0xFFF7 : 0x0FFFFFF7;
        break;
      }
    }
    if (value > bad) return Next::END;
    if (value == bad || !v_.valid_cluster(static_cast<std::uint32_t>(value))) return Next::DAMAGED;
    out = static_cast<std::uint32_t>(value);
    return Next::CLUSTER;
  }

 private:
  bool byte(std::uint64_t index, std::uint8_t& out) {
    const std::uint64_t sector = index / v_.bytes_per_sector;
    if (sector != cached_) {
      if (!image_.read(v_.fat_offset + sector * v_.bytes_per_sector, sector_)) return false;
      cached_ = sector;
    }
    out = sector_[index % v_.bytes_per_sector];
    return true;
  }

  ImageDevice& image_;
  const FatShape& v_;
  std::vector<std::uint8_t> sector_;
  std::uint64_t cached_ = std::numeric_limits<std::uint64_t>::max();
};

// A path component as the 11 bytes of a short name, when it can be one.
std::optional<std::array<std::uint8_t, 11>> short_name(std::string_view component) {
  std::array<std::uint8_t, 11> name;
  name.fill(' ');
  if (component == "." || component == "..") {
    std::copy(component.begin(), component.end(), name.begin());
    return name;
  }
  if (!component.empty() && component.back() == '.') component.remove_suffix(1);  // "NAME."
  const std::size_t dot = component.find('.');
  const std::string_view base = component.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : component.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return std::nullopt;
  constexpr std::string_view forbidden = "\"*+,./:;<=>?[\\]|";
  auto put = [&](std::string_view part, std::size_t at) {
    for (char ch : part) {
      auto c = static_cast<std::uint8_t>(ch);
      if (c < 0x20 || forbidden.find(ch) != std::string_view::npos) return false;
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      name[at++] = c;
    }
    return true;
  };
  if (!put(base, 0) || !put(ext, 8)) return std::nullopt;
  if (name[0] == 0xE5) name[0] = 0x05;  // a real E5h is stored as 05h
  return name;
}

// A component's UTF-8 bytes as code points; nullopt when they are not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    const int extra = c < 0x80           ? 0
                      : (c >> 5) == 0x6  ? 1
                      : (c >> 4) == 0xE  ? 2
                      : (c >> 3) == 0x1E ? 3
                                         : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

char32_t fold(char32_t c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

std::uint8_t short_name_checksum(const std::uint8_t* name) {
  std::uint8_t s = 0;
  for (int i = 0; i < 11; ++i)
    s = static_cast<std::uint8_t>(((s & 1) << 7) + (s >> 1) + name[i]);
  return s;
}

// Gathers the long-name entries that stand before a short entry.
class LongName {
 public:
  void reset() {
    expected_ = 0;
    count_ = 0;
    complete_ = false;
  }
  // Takes a long-name entry; a broken sequence is dropped.
  void take(const std::uint8_t* e) {
    const std::uint8_t ordinal = e[0] & 0x1F;
    if ((e[0] & 0x40) != 0) {
      if (ordinal < 1 || ordinal > 20) return reset();
      units_.assign(std::size_t{ordinal} * 13, 0xFFFF);
      checksum_ = e[13];
      count_ = ordinal;
    } else if (expected_ == 0 || ordinal != expected_ || e[13] != checksum_) {
      return reset();
    }
    static constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < 13; ++k)
      units_[std::size_t{ordinal - 1u} * 13 + static_cast<std::size_t>(k)] = le16(&e[offsets[k]]);
    expected_ = static_cast<std::uint8_t>(ordinal - 1);
    complete_ = ordinal == 1;
    if (complete_) expected_ = 0;
  }
  // The long name of the short entry `e`, when a complete sequence with its checksum stood before.
  std::optional<std::vector<char32_t>> name_for(const std::uint8_t* e) {
    const bool ok = complete_ && count_ != 0 && short_name_checksum(e) == checksum_;
    complete_ = false;
    count_ = 0;
    expected_ = 0;
    if (!ok) return std::nullopt;
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < units_.size(); ++i) {
      const std::uint16_t u = units_[i];
      if (u == 0x0000) break;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
          units_[i + 1] <= 0xDFFF) {
        const char32_t high = u - 0xD800u, low = units_[i + 1] - 0xDC00u;
        out.push_back(0x10000 + (high << 10) + low);
        ++i;
      } else {
        out.push_back(u);
      }
    }
    return out;
  }

 private:
  std::vector<std::uint16_t> units_;
  std::uint8_t checksum_ = 0;
  std::uint8_t expected_ = 0;
  std::uint8_t count_ = 0;
  bool complete_ = false;
};

enum class Search { FOUND, MISSING, DAMAGED };

// Looks for `component` in the directory that starts at `cluster` (0: the fixed FAT12/16 root).
// A short name that matches wins; otherwise the first long name equal ignoring ASCII case.
Search search_directory(ImageDevice& image, const FatShape& v, FatReader& fat, std::uint32_t cluster,
                        std::string_view component, FatEntry& found) {
  const auto wanted_short = short_name(component);
  const auto wanted_long = code_points(component);
  std::optional<FatEntry> long_match;
  LongName long_name;

  std::vector<std::uint8_t> chunk(v.bytes_per_sector);
  std::uint32_t seen = 0;
  enum class Region { NEXT, END, DAMAGED, FOUND };
  // One region: the fixed root, or one cluster of a directory's chain.
  auto scan = [&](std::uint64_t region, std::uint64_t entries) {
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t in_chunk = (i * ENTRY_SIZE) % chunk.size();
      const std::uint64_t offset = region + i * ENTRY_SIZE;
      if (in_chunk == 0 && !image.read(offset, chunk)) return Region::DAMAGED;
      if (++seen > MAX_DIRECTORY_ENTRIES) return Region::DAMAGED;
      const std::uint8_t* e = &chunk[in_chunk];
      if (e[0] == 0x00) return Region::END;  // free, and nothing follows
      if (e[0] == 0xE5) {
        long_name.reset();
        continue;
      }
      if ((e[11] & 0x3F) == ATTR_LONG_NAME) {
        long_name.take(e);
        continue;
      }
      if ((e[11] & ATTR_VOLUME) != 0) {  // a volume label is never a file
        long_name.reset();
        continue;
      }
      const auto name = long_name.name_for(e);
      FatEntry entry;
      entry.offset = offset;
      std::copy(e, e + ENTRY_SIZE, entry.bytes.begin());
      if (wanted_short && std::equal(wanted_short->begin(), wanted_short->end(), e)) {
        found = entry;
        return Region::FOUND;
      }
      if (!long_match && name && wanted_long &&
          std::equal(name->begin(), name->end(), wanted_long->begin(), wanted_long->end(),
                     [](char32_t a, char32_t b) { return fold(a) == fold(b); }))
        long_match = entry;
    }
    return Region::NEXT;
  };

  Region r = cluster == 0 ? scan(v.root_offset, v.root_entries) : Region::NEXT;
  if (cluster != 0) {
    for (r = scan(v.cluster_offset(cluster), v.cluster_bytes() / ENTRY_SIZE); r == Region::NEXT;
         r = scan(v.cluster_offset(cluster), v.cluster_bytes() / ENTRY_SIZE)) {
      std::uint32_t next = 0;
      const FatReader::Next step = fat.next(cluster, next);
      if (step == FatReader::Next::END) break;
      if (step == FatReader::Next::DAMAGED) return Search::DAMAGED;
      cluster = next;  // a chain that loops ends at the entry limit
    }
  }
  if (r == Region::DAMAGED) return Search::DAMAGED;
  if (r == Region::FOUND) return Search::FOUND;
  if (!long_match) return Search::MISSING;
  found = *long_match;
  return Search::FOUND;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

bool MemoryImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  bytes_read_ += out.size();
  return true;
}

bool MemoryImage::write_byte(std::uint64_t offset, std::uint8_t value) {
  if (!writable_ || offset >= bytes_.size()) return false;
  bytes_[offset] = value;
  ++writes_;
  return true;
}

FatLookup find_in_image(ImageDevice& image, int partition, std::string_view path) {
  const auto volume = open_volume(image, partition);
  if (!volume) return {Outcome{DOS_GENERAL_FAILURE}, {}, {}};
  const FatShape& v = *volume;
  FatReader fat(image, v);
  auto failure = [&](std::uint16_t code) { return FatLookup{Outcome{code}, {}, v.type}; };

  const std::vector<std::string_view> parts = split_path(path);
  // The root directory has no entry of its own.
  if (parts.empty()) return failure(DOS_PATH_NOT_FOUND);
  std::uint32_t directory = v.type == FatType::FAT32 ? v.root_cluster : 0;
  FatEntry entry;
  for (std::size_t i = 0;; ++i) {
    const bool last = i + 1 == parts.size();
    switch (search_directory(image, v, fat, directory, parts[i], entry)) {
      case Search::DAMAGED: return failure(DOS_GENERAL_FAILURE);
      case Search::MISSING: return failure(last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND);
      case Search::FOUND: break;
    }
    if (last) return {Outcome{}, entry, v.type};
    if ((entry.attributes() & ATTR_DIRECTORY) == 0) return failure(DOS_PATH_NOT_FOUND);
    std::uint32_t cluster = le16(&entry.bytes[26]);
    if (v.type == FatType::FAT32) cluster |= std::uint32_t{le16(&entry.bytes[20])} << 16;
    if (cluster == 0) {
      // Only ".." may point at the root with cluster 0.
      if (parts[i] != "..") return failure(DOS_GENERAL_FAILURE);
      directory = v.type == FatType::FAT32 ? v.root_cluster : 0;
    } else if (!v.valid_cluster(cluster)) {
      return failure(DOS_GENERAL_FAILURE);
    } else {
      directory = cluster;
    }
  }
}

AttributeReply get_image_attributes(ImageDevice& image, int partition, std::string_view path) {
  const FatLookup found = find_in_image(image, partition, path);
  if (found.outcome.failed()) return {found.outcome, 0};
  return {Outcome{}, found.entry.attributes()};
}

Outcome set_image_attributes(ImageDevice& image, int partition, std::string_view path,
                             std::uint16_t attributes) {
  if ((attributes & ~SETTABLE) != 0) return Outcome{DOS_ACCESS_DENIED};
  const FatLookup found = find_in_image(image, partition, path);
  if (found.outcome.failed()) return found.outcome;
  const std::uint8_t old = found.entry.attributes();
  if ((old & ATTR_VOLUME) != 0) return Outcome{DOS_ACCESS_DENIED};
  const auto value = static_cast<std::uint8_t>((old & ATTR_DIRECTORY) | attributes);
  // The entry is read again just before the one-byte write: it must be the entry looked up.
  std::array<std::uint8_t, 32> again{};
  if (!image.read(found.entry.offset, again) || again != found.entry.bytes)
    return Outcome{DOS_GENERAL_FAILURE};
  if (!image.write_byte(found.entry.offset + 11, value)) return Outcome{DOS_ACCESS_DENIED};
  return Outcome{};
}

namespace {

// An image file or block device, read with pread and written one byte at a time.
class FileImage : public ImageDevice {
 public:
  explicit FileImage(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::uint64_t>(st.st_size);
    } else {
      const off_t end = ::lseek(fd, 0, SEEK_END);  // a block device
      size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    }
  }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    bytes_read_ += out.size();
    return true;
  }
  bool write_byte(std::uint64_t offset, std::uint8_t value) override {
    if (offset >= size_) return false;
    return ::pwrite(fd_, &value, 1, static_cast<off_t>(offset)) == 1 && ::fsync(fd_) == 0;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// The image file opened and locked for one operation.
class OpenImage {
 public:
  OpenImage(const std::string& file, bool write) {
    fd_ = ::open(file.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenImage() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
  }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

AttributeReply get_image_file_attributes(const std::string& file, int partition,
                                         std::string_view path) {
  const OpenImage open(file, false);
  if (open.fd() < 0) return {Outcome{DOS_PATH_NOT_FOUND}, 0};
  FileImage image(open.fd());
  return get_image_attributes(image, partition, path);
}

Outcome set_image_file_attributes(const std::string& file, int partition, std::string_view path,
                                  std::uint16_t attributes) {
  // Refused before the image is opened for writing and locked, as set_image_attributes would.
  if ((attributes & ~SETTABLE) != 0) return Outcome{DOS_ACCESS_DENIED};
  const OpenImage open(file, true);
  if (open.fd() < 0) return Outcome{DOS_ACCESS_DENIED};
  FileImage image(open.fd());
  return set_image_attributes(image, partition, path, attributes);
}

namespace {

std::string joined(const DosPath& path) {
  std::string text;
  for (const std::string& c : path.components)
    text += "\\" + c;
  return text;
}

Status status_of(Outcome o) {
  switch (o.code) {
    case 0: return Status::ok();
    case DOS_FILE_NOT_FOUND: return Status::fail(o.code, "no such file");
    case DOS_PATH_NOT_FOUND: return Status::fail(o.code, "no such directory");
    case DOS_ACCESS_DENIED: return Status::fail(o.code, "access denied");
    default: return Status::fail(o.code, "damaged volume");
  }
}

}  // namespace

AttributeResult FatImageVolume::get(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  const AttributeReply r = get_image_file_attributes(file_, partition_, joined(path));
  return {status_of(r.outcome), r.attributes};
}

Status FatImageVolume::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE) != 0) return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.is_root()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  return status_of(set_image_file_attributes(file_, partition_, joined(path), attributes));
}

}  // namespace attrbyte::storage
