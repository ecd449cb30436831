// The disk-image reader on any image bytes and any path: never a crash or a hang, never a write
// when the lookup fails, and exactly byte 11 of the entry found when it succeeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/fat/fat_volume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte;
  using namespace attrbyte::storage;
  if (size < 3) return 0;
  const int partition = data[0] % 5;
  const std::uint16_t attributes = data[1];
  std::size_t i = 2;
  std::string path;
  while (i < size && data[i] != 0 && path.size() < 64)
    path.push_back(static_cast<char>(data[i++]));
  ++i;
  std::vector<std::uint8_t> image(data + std::min(i, size), data + size);
  const std::vector<std::uint8_t> before = image;

  MemoryImage device{std::span<std::uint8_t>(image)};
  const FatLookup found = find_in_image(device, partition, path);
  const AttributeReply got = get_image_attributes(device, partition, path);
  if (got.outcome.code != found.outcome.code) std::abort();
  const Outcome set = set_image_attributes(device, partition, path, attributes);
  if (set.failed()) {
    if (device.writes() != 0 || image != before) std::abort();
    return 0;
  }
  if (found.outcome.failed() || device.writes() != 1) std::abort();
  for (std::size_t k = 0; k < image.size(); ++k)
    if (image[k] != before[k] && k != found.entry.offset + 11) std::abort();
  return 0;
}
