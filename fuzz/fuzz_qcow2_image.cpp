// The qcow2 reader on any file bytes: never a crash, a hang or a read outside the file; an image
// opened, refused with a reason, or passed on with one; and reads of the disk that agree with
// one another: a sector read alone, read again after others, and read as part of one long read
// gives the same bytes, and a read that fails says why.
//
// Input: the image file itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "storage/device/memory_image.hpp"
#include "storage/device/qcow2_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte::storage;
  auto file = std::make_shared<MemoryImage>(std::span<const std::uint8_t>(data, size));
  Qcow2Opening opened = Qcow2Image::open(file);
  const int outcomes = (opened.image ? 1 : 0) + (opened.refused.empty() ? 0 : 1) +
                       (opened.passed_on.empty() ? 0 : 1);
  if (outcomes != 1 && qcow2_read_here()) std::abort();
  if (!opened.image) return 0;
  Qcow2Image& image = *opened.image;

  // The first 32 KiB of the disk a sector at a time, then at once.
  constexpr std::uint64_t SECTOR = 512;
  const std::uint64_t span = std::min<std::uint64_t>(image.size(), 64 * SECTOR) / SECTOR * SECTOR;
  std::vector<std::uint8_t> sectors(static_cast<std::size_t>(span));
  bool every = true;
  for (std::uint64_t at = 0; at < span; at += SECTOR) {
    const auto piece = std::span(sectors).subspan(static_cast<std::size_t>(at), SECTOR);
    if (!image.read(at, piece)) {
      if (image.error().empty()) std::abort();
      every = false;
    }
  }
  std::vector<std::uint8_t> whole(sectors.size());
  const bool at_once = image.read(0, whole);
  if (at_once != every || (!at_once && image.error().empty())) std::abort();
  if (at_once && whole != sectors) std::abort();
  // The first sector once more, after every other read filled the caches.
  std::vector<std::uint8_t> again(SECTOR);
  if (every && span != 0 &&
      (!image.read(0, again) || !std::equal(again.begin(), again.end(), sectors.begin())))
    std::abort();

  // The last sector, and nothing past the end.
  if (image.size() >= SECTOR) {
    if (!image.read(image.size() - SECTOR, again) && image.error().empty()) std::abort();
  }
  if (image.read(image.size() - std::min<std::uint64_t>(image.size(), 1), again)) std::abort();
  if (image.write(0, std::span<const std::uint8_t>(again.data(), 1)) || file->writes() != 0)
    std::abort();
  return 0;
}
