// The disk-image reader on any image bytes and any path: never a crash or a hang, never a write
// when a get, a listing or a set fails, every name a listing gives (but those it marks unnamable)
// found by a lookup, and exactly byte 11 of the entry found when a set succeeds.
//
// Input: as fuzz/image_input.hpp reads it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/image_input.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/fat/fat_volume.hpp"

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
  const FatLookup found = find_in_image(device, partition, path);
  const AttributeResult got = get_image_attributes(device, partition, path);
  // Get fails exactly when the lookup does, or finds a label; otherwise it shows byte 11.
  if (found.status.failed() || found.entry.is_label()) {
    if (!got.status.failed()) std::abort();
  } else if (got.status.failed() || got.attributes != found.entry.attributes()) {
    std::abort();
  }
  if (got.status.failed() && got.status.reason.empty()) std::abort();
  if (device.writes() != 0 || image != before) std::abort();

  // A listing of the path, as a walk reads it: never a write, and every name it gives is found.
  FatOpening opened = open_fat(device, partition);
  if (opened.file_system) {
    std::vector<DirectoryEntry> entries;
    Identity own{};
    const Status listed = opened.file_system->list(path, entries, own);
    if (listed.failed() && listed.reason.empty()) std::abort();
    for (std::size_t k = 0; !listed.failed() && k < entries.size() && k < 8; ++k) {
      if (entries[k].unnamable) continue;  // a walk reports it rather than look it up
      DosPath below = path;
      below.spelling = Spelling::AS_TYPED;
      below.components.push_back(entries[k].alias.empty() ? entries[k].name : entries[k].alias);
      const FatLookup entry = opened.file_system->find(below);
      // Found, or refused as ambiguous (a damaged directory may hold a name twice).
      if (entry.status.failed() && entry.status.reason.find("names match") == std::string::npos)
        std::abort();
    }
    if (device.writes() != 0 || image != before) std::abort();
  }

  const Status set = set_image_attributes(device, partition, path, attributes);
  if (set.failed()) {
    if (set.reason.empty() || device.writes() != 0 || image != before) std::abort();
    return 0;
  }
  // The byte is the request, with the entry's 10h kept; a byte stored already is not written.
  const auto wanted = static_cast<std::uint8_t>((found.entry.attributes() & 0x10) | attributes);
  const int writes = wanted == found.entry.attributes() ? 0 : 1;
  if (got.status.failed() || device.writes() != writes) std::abort();
  for (std::size_t k = 0; k < image.size(); ++k)
    if (image[k] != before[k] && k != found.entry.offset + 11) std::abort();
  if (image[found.entry.offset + 11] != wanted) std::abort();
  return 0;
}
