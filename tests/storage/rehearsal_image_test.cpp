#include "storage/device/rehearsal_image.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "storage/device/memory_image.hpp"

namespace attrbyte::storage {
namespace {

// Writes across block boundaries and at the device's short last block are read back over the
// bytes below, and never reach the device below.
TEST(RehearsalImageTest, ReadsSeeTheWritesAndTheDeviceBelowKeepsItsBytes) {
  std::vector<std::uint8_t> disk(3 * RehearsalImage::BLOCK + 100);
  std::iota(disk.begin(), disk.end(), std::uint8_t{0});
  const std::vector<std::uint8_t> original = disk;
  MemoryImage below{std::span<const std::uint8_t>(disk)};
  RehearsalImage rehearsal(below);

  const std::vector<std::uint8_t> across(20, 0xEE);  // 510 to 529: two blocks
  ASSERT_TRUE(rehearsal.write(510, across));
  ASSERT_TRUE(rehearsal.write_byte(disk.size() - 1, 0x55));  // the short last block
  EXPECT_FALSE(rehearsal.write(disk.size() - 1, across));    // past the end: refused whole
  EXPECT_EQ(rehearsal.blocks_kept(), 3U);
  ASSERT_TRUE(rehearsal.flush());

  std::vector<std::uint8_t> expected = original;
  std::fill(expected.begin() + 510, expected.begin() + 530, 0xEE);
  expected.back() = 0x55;
  std::vector<std::uint8_t> read(disk.size());
  ASSERT_TRUE(rehearsal.read(0, read));
  EXPECT_EQ(read, expected);
  // A read that starts inside a kept block and ends beyond it.
  std::vector<std::uint8_t> part(30);
  ASSERT_TRUE(rehearsal.read(500, part));
  EXPECT_EQ(part, std::vector<std::uint8_t>(expected.begin() + 500, expected.begin() + 530));
  EXPECT_EQ(disk, original);
}

}  // namespace
}  // namespace attrbyte::storage
