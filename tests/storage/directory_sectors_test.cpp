#include "storage/directory_sectors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/device/memory_image.hpp"

namespace attrbyte::storage {
namespace {

// 64 KiB whose every byte tells its place; sectors of 512 bytes, the clusters from 4096 on, so
// that reads there take 4096 bytes at once and before it a sector's.
class DirectorySectorsTest : public ::testing::Test {
 protected:
  DirectorySectorsTest() : bytes_(std::size_t{64} * 1024), image_(std::span<std::uint8_t>(bytes_)) {
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      bytes_[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    original_ = bytes_;
  }
  std::vector<std::uint8_t> expected(std::uint64_t offset, std::size_t size) const {
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
  }
  std::vector<std::uint8_t> read(DirectorySectors& sectors, std::uint64_t offset,
                                 std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EXPECT_FALSE(sectors.read(offset, out).failed()) << offset;
    return out;
  }

  std::vector<std::uint8_t> bytes_, original_;
  MemoryImage image_;
  ReadableBytes readable_{{0, std::size_t{64} * 1024}, ""};
};

// Reads inside one block, across two blocks of the clusters (as an exFAT entry set may lie),
// across two sectors before them and across the clusters' start all give the disk's bytes, with
// the changes not yet written laid over them wherever those lie.
TEST_F(DirectorySectorsTest, ReadsAcrossBlocksGiveTheBytesWithTheChangesNotYetWritten) {
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  const Case cases[] = {{8192 + 64, 96}, {8192 - 32, 96},     {8192 - 64, 64}, {4096 * 3 - 1, 2},
                        {1024 - 32, 96}, {4096 - 32, 96},     {0, 512},        {65536 - 96, 96},
                        {8192 - 32, 96}, {12288 - 4000, 4096}};
  DirectorySectors sectors(image_, readable_, 512, 4096);
  for (const Case& c : cases)
    EXPECT_EQ(read(sectors, c.offset, c.size), expected(c.offset, c.size)) << c.offset;

  // Changes in the sectors on both sides of a block's end, not yet written, are read back
  // through a read that crosses it, and the disk still holds what it held.
  const std::vector<std::uint8_t> left{1, 2, 3, 4}, right{5, 6, 7, 8};
  ASSERT_FALSE(sectors.change(8192 - 8, left).failed());
  ASSERT_FALSE(sectors.change(8192 + 4, right).failed());
  std::vector<std::uint8_t> want = expected(8192 - 32, 96);
  std::copy(left.begin(), left.end(), want.begin() + 24);
  std::copy(right.begin(), right.end(), want.begin() + 36);
  EXPECT_EQ(read(sectors, 8192 - 32, 96), want);
  EXPECT_EQ(image_.writes(), 0);
  EXPECT_EQ(bytes_, original_);

  // Written out in one write, both sectors side by side; read again from the disk.
  ASSERT_FALSE(sectors.write_out().failed());
  EXPECT_EQ(image_.writes(), 1);
  EXPECT_EQ(expected(8192 - 32, 96), want);
  DirectorySectors fresh(image_, readable_, 512, 4096);
  EXPECT_EQ(read(fresh, 8192 - 32, 96), want);
}

// A read past the bytes the volume may read is refused, whether it starts inside them or not.
TEST_F(DirectorySectorsTest, AReadPastTheVolumeIsRefused) {
  const ReadableBytes first_60_kib{{0, std::uint64_t{60} * 1024}, ""};
  DirectorySectors sectors(image_, first_60_kib, 512, 4096);
  std::vector<std::uint8_t> out(96);
  EXPECT_TRUE(sectors.read(std::uint64_t{60} * 1024 - 32, out).failed());
  EXPECT_TRUE(sectors.read(std::uint64_t{60} * 1024, out).failed());
  EXPECT_FALSE(sectors.read(std::uint64_t{60} * 1024 - 96, out).failed());
  EXPECT_EQ(out, expected(std::uint64_t{60} * 1024 - 96, 96));
}

}  // namespace
}  // namespace attrbyte::storage
