#include "storage/ntfs/ntfs_boot_sector.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace attrbyte::storage {

namespace {

constexpr std::string_view OEM_NAME = "NTFS    ";

// Byte offsets in the boot sector.
constexpr std::size_t BYTES_PER_SECTOR = 0x0B;     // 2 bytes
constexpr std::size_t SECTORS_PER_CLUSTER = 0x0D;  // 1 byte; above 80h, a power of two's negation
constexpr std::size_t TOTAL_SECTORS = 0x28;        // 8 bytes
constexpr std::size_t MFT_CLUSTER = 0x30;          // 8 bytes
constexpr std::size_t MFT_MIRROR_CLUSTER = 0x38;   // 8 bytes
constexpr std::size_t SIGNATURE = 0x1FE;

NtfsBootSector damaged(const std::string& check) {
  NtfsBootSector boot;
  boot.probe = {Probe::DAMAGED, damaged_reason(check), 0, ""};
  return boot;
}

}  // namespace

NtfsBootSector read_ntfs_boot_sector(ImageDevice& device, const ByteRange& range) {
  std::array<std::uint8_t, 512> s{};
  if (!range.holds(range.start, s.size()) || !device.read(range.start, s)) return {};
  if (!std::equal(OEM_NAME.begin(), OEM_NAME.end(), s.begin() + 3,
                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
    return {};

  const std::uint32_t bytes_per_sector = std::uint32_t{le16(&s[BYTES_PER_SECTOR])};
  if (bytes_per_sector < 256 || bytes_per_sector > 4096 ||
      (bytes_per_sector & (bytes_per_sector - 1)) != 0)
    return damaged("the NTFS boot sector gives " + std::to_string(bytes_per_sector) +
                   " bytes a sector");
  // 1 to 128 sectors a cluster as they are; F4h to FFh stand for 2^12 down to 2^1 (a cluster
  // larger than 64 KiB), as Windows writes them.
  const std::uint8_t raw = s[SECTORS_PER_CLUSTER];
  std::uint32_t sectors_per_cluster = raw;
  if (raw > 0x80) sectors_per_cluster = raw >= 0xF4 ? 1u << (256 - raw) : 0;
  if (sectors_per_cluster == 0 || (sectors_per_cluster & (sectors_per_cluster - 1)) != 0)
    return damaged("the NTFS boot sector gives " + std::to_string(raw) + " sectors a cluster");
  const std::uint64_t cluster_bytes = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
  if (cluster_bytes > std::uint64_t{2} * 1024 * 1024)
    return damaged("the NTFS boot sector gives clusters of " + std::to_string(cluster_bytes) +
                   " bytes");

  const std::uint64_t sectors = le64(&s[TOTAL_SECTORS]);
  if (sectors == 0) return damaged("the NTFS boot sector counts no sectors");
  // A volume larger than its range is shown, not set; libntfs-3g reads it only inside the range.
  std::string larger;
  if (sectors > range.length / bytes_per_sector)
    larger = larger_than(device, range, sectors, bytes_per_sector);
  // At most 2^64 - 1 sectors of 4096 bytes: the clusters are counted without forming the bytes.
  const std::uint64_t clusters = sectors / sectors_per_cluster;
  for (const auto& [field, name] :
       {std::pair{MFT_CLUSTER, "$MFT"}, std::pair{MFT_MIRROR_CLUSTER, "$MFTMirr"}}) {
    const std::uint64_t cluster = le64(&s[field]);
    if (cluster == 0 || cluster >= clusters)
      return damaged(std::string(name) + " starts at cluster " + std::to_string(cluster) +
                     ", outside the volume");
  }
  if (s[SIGNATURE] != 0x55 || s[SIGNATURE + 1] != 0xAA)
    return damaged("the NTFS boot sector does not end with 55h AAh");

  NtfsBootSector boot;
  boot.probe.kind = Probe::VOLUME;
  boot.probe.sector_size = bytes_per_sector;
  if (!larger.empty()) boot.probe.write_refused = damaged_reason(larger);
  boot.bytes_per_sector = bytes_per_sector;
  boot.cluster_bytes = static_cast<std::uint32_t>(cluster_bytes);
  boot.volume_bytes = larger.empty() ? sectors * bytes_per_sector : range.length;
  return boot;
}

}  // namespace attrbyte::storage
