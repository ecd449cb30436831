// The NTFS volume, through libntfs-3g, on any image bytes and any path: never a crash or a hang,
// never a write when a get, a listing or a set fails, and when a set and the flush after it
// succeed, the file shows the byte set when the volume is mounted afresh. A set that fails, or
// whose flush fails, leaves the image byte for byte as it was, however far the library got.
//
// Input: as fuzz/image_input.hpp reads it, the image written compactly (expand_runs).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/image_input.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/ntfs/ntfs_boot_sector.hpp"
#include "storage/ntfs/ntfs_volume.hpp"
#include "storage/partition/locate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte;
  using namespace attrbyte::storage;
  fuzzing::ImageInput input;
  if (!fuzzing::read_image_input(data, size, input)) return 0;
  const DosPath& path = input.path;
  std::vector<std::uint8_t> image = fuzzing::expand_runs(input.image, std::size_t{8} << 20);
  const std::vector<std::uint8_t> before = image;

  MemoryImage device{std::span<std::uint8_t>(image)};
  const Located located = locate_volume(
      device, input.partition, "NTFS",
      [](ImageDevice& d, const ByteRange& range) { return read_ntfs_boot_sector(d, range).probe; });
  if (located.status.failed()) {
    if (located.status.reason.empty() || device.writes() != 0) std::abort();
    return 0;
  }
  Status opened;
  std::unique_ptr<Volume> volume = open_ntfs(device, located.range, opened);
  if (!volume) return 0;  // a build without NTFS
  const AttributeResult got = volume->get(path);
  if (got.status.failed() && got.status.reason.empty()) std::abort();
  std::vector<DirectoryEntry> entries;
  Identity own{};
  const Status listed = volume->list(path, entries, own);
  if (listed.failed() && listed.reason.empty()) std::abort();
  if (device.writes() != 0 || image != before) std::abort();

  const Status set = volume->set(path, input.attributes);
  if (set.failed() && set.reason.empty()) std::abort();
  const Status flushed = volume->flush();
  if (set.failed() || flushed.failed()) {
    if (flushed.failed() && flushed.reason.empty()) std::abort();
    if (image != before) std::abort();
    return 0;
  }
  // Set where the get found it: the byte asked for, with a directory's 10h.
  if (got.status.failed()) std::abort();
  Status again;
  const AttributeResult reread = open_ntfs(device, located.range, again)->get(path);
  if (reread.status.failed() || reread.attributes != (input.attributes | (got.attributes & 0x10)))
    std::abort();
  return 0;
}
