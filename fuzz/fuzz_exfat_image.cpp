// The exFAT reader on any image bytes and any path: never a crash or a hang, never a write when a
// get or set fails, and when a set succeeds exactly one write of SetChecksum and FileAttributes
// (bytes 2 to 5 of the File entry found), after which the set passes its checksum again.
//
// Input: as fuzz/image_input.hpp reads it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/image_input.hpp"
#include "storage/device/little_endian.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/exfat/exfat_volume.hpp"
#include "storage/partition/locate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte;
  using namespace attrbyte::storage;
  fuzzing::ImageInput input;
  if (!fuzzing::read_image_input(data, size, input)) return 0;
  const int partition = input.partition;
  const DosPath& path = input.path;
  const std::uint16_t attributes = input.attributes;
  std::vector<std::uint8_t>& image = input.image;
  const std::vector<std::uint8_t> before = image;

  MemoryImage device{std::span<std::uint8_t>(image)};
  const Located located =
      locate_volume(device, partition, "exFAT", [](ImageDevice& d, const ByteRange& range) {
        return read_exfat_boot_sector(d, range).probe;
      });
  if (located.status.failed()) {
    if (located.status.reason.empty() || device.writes() != 0) std::abort();
    return 0;
  }
  ExfatOpening opened = open_exfat(device, located.range);
  if (!opened.file_system) std::abort();  // the probe passed it a moment ago
  ExfatFileSystem& fs = *opened.file_system;
  const ExfatLookup found = fs.find(path);
  const AttributeResult got = fs.get(path);
  // Get fails exactly when the lookup does; otherwise it shows FileAttributes' low byte.
  if (found.status.failed() != got.status.failed()) std::abort();
  if (got.status.failed() && got.status.reason.empty()) std::abort();
  if (!got.status.failed() && got.attributes != (found.set.attributes() & 0xFF)) std::abort();
  std::vector<DirectoryEntry> entries;
  Identity own{};
  const Status listed = fs.list(path, entries, own);
  if (listed.failed() && listed.reason.empty()) std::abort();
  if (device.writes() != 0 || image != before) std::abort();

  const Status set = fs.set(path, attributes);
  if (set.failed()) {
    if (set.reason.empty() || device.writes() != 0 || image != before) std::abort();
    return 0;
  }
  // The change reaches the device with the flush that ends the run.
  if (fs.flush().failed()) std::abort();
  // A set to the value stored already writes nothing.
  const auto wanted = static_cast<std::uint16_t>((found.set.attributes() & 0xFF10) | attributes);
  if (found.status.failed() || device.writes() != (wanted == found.set.attributes() ? 0 : 1))
    std::abort();
  const std::uint64_t at = found.set.offsets[0];
  for (std::size_t k = 0; k < image.size(); ++k) {
    const bool outside = k < at + 2 || k >= at + 6;  // SetChecksum and FileAttributes: at + 2..5
    if (outside && image[k] != before[k]) std::abort();
  }
  // FileAttributes is the request with its 10h and the bits above FFh kept.
  const std::uint16_t stored = le16(&image[at + 4]);
  if (stored != wanted) std::abort();
  // The set as it now stands passes its checksum: read afresh, the file shows the new byte.
  ExfatOpening again = open_exfat(device, located.range);
  if (!again.file_system) std::abort();
  const AttributeResult reread = again.file_system->get(path);
  if (reread.status.failed() || reread.attributes != (stored & 0xFF)) std::abort();
  return 0;
}
