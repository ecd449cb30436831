#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_builder.hpp"
#include "storage/fat/fat_volume.hpp"
#include "storage/partition/contents.hpp"
#include "storage/partition/mbr.hpp"

namespace attrbyte::storage {
namespace {

using testing::SparseImage;

constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Each format's signature, alone at its offset in an otherwise empty image, and the words for it.
TEST(ContentsTest, EachFormatIsKnownByItsSignature) {
  struct Signature {
    std::vector<std::pair<std::uint64_t, std::string>> bytes;
    const char* words;
  };
  const Signature signatures[] = {
      {{{1080, "\x53\xEF"}}, "an ext2 file system"},
      {{{1080, "\x53\xEF"}, {1024 + 92, "\x04"}}, "an ext3 file system"},  // a journal
      {{{1080, "\x53\xEF"}, {1024 + 92, "\x04"}, {1024 + 96, "\x40"}},     // extents
       "an ext4 file system"},
      {{{1080, "\x53\xEF"}, {1024 + 100, "\x08"}}, "an ext4 file system"},  // huge files
      {{{3, "NTFS    "}}, "an NTFS file system"},
      {{{3, "EXFAT   "}}, "an exFAT file system"},
      {{{512, "EFI PART"}}, "a GPT partition table"},
      {{{4096, "EFI PART"}}, "a GPT partition table"},  // 4096-byte sectors
      {{{0x1C2, "\xEE"}, {510, "\x55\xAA"}}, "a GPT partition table"},
      {{{32769, "CD001"}}, "an ISO 9660 file system"},
      {{{0, "XFSB"}}, "an XFS file system"},
      {{{0x10040, "_BHRfS_M"}}, "a btrfs file system"},
      {{{0, "LUKS\xBA\xBE"}}, "a LUKS encrypted volume"},
      {{{4086, "SWAPSPACE2"}}, "Linux swap space"},
      {{{65526, "SWAPSPACE2"}}, "Linux swap space"},  // 64 KiB pages
      {{{0, "hello"}}, ""},
      {{{0xEE, "\xEE"}}, ""},  // EEh elsewhere than in an entry's type
  };
  for (const Signature& s : signatures) {
    SparseImage image(kMiB);
    for (const auto& [offset, text] : s.bytes)
      image.put(offset, bytes(text));
    EXPECT_EQ(recognise_contents(image, image.whole()), s.words) << s.words;
  }
  // Offsets count from the range's start, and nothing past its end is read.
  SparseImage image(kMiB);
  image.put(4096 + 3, bytes("NTFS    "));
  EXPECT_EQ(recognise_contents(image, {4096, 8192}), "an NTFS file system");
  EXPECT_EQ(recognise_contents(image, {0, 4098}), "");
}

TEST(ContentsTest, BlankMeansTheFirst64KiBAreZero) {
  SparseImage image(kMiB);
  EXPECT_TRUE(starts_blank(image, image.whole()));
  EXPECT_TRUE(starts_blank(image, {0, 0}));
  image.put(65535, bytes("x"));
  EXPECT_FALSE(starts_blank(image, image.whole()));
  EXPECT_TRUE(starts_blank(image, {65536, 4096}));
}

TEST(MbrTest, ATableNeedsTheSignatureSoundBootFlagsAndAnEntryInUse) {
  SparseImage image(kMiB);
  testing::write_mbr(image, {{0x0C, 2048, 100}, {}, {0x83, 4096, 50}});
  const auto table = read_mbr(image);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->entries[0].range(), (ByteRange{2048ull * 512, 100ull * 512}));
  EXPECT_TRUE(table->entries[1].empty());
  EXPECT_EQ(table->entries[2].type, 0x83);
  EXPECT_FALSE(table->protective());

  image.put(0x1CE, bytes("\x12"));  // entry 2's boot flag
  EXPECT_FALSE(read_mbr(image));
  image.put(0x1CE, bytes("\x80"));
  EXPECT_TRUE(read_mbr(image));
  image.put(510, std::vector<std::uint8_t>{0x55, 0x00});
  EXPECT_FALSE(read_mbr(image));

  // A bare FAT volume's boot sector carries the signature, and a table area of zeros.
  SparseImage bare(kMiB);
  testing::FatBuilder fat(bare, testing::Geometry::fat12());
  EXPECT_FALSE(read_mbr(bare));
}

// What the program says of an image that holds no FAT volume at all.
TEST(MbrTest, AnImageWithoutAFatVolumeSaysWhatItHolds) {
  SparseImage ntfs(kMiB);
  ntfs.put(0, bytes("\xEB\x52\x90NTFS    "));
  ntfs.put(510, bytes("\x55\xAA"));
  const AttributeResult r = get_image_attributes(ntfs, 0, testing::dos_path("\\A.TXT"));
  EXPECT_EQ(r.status.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(r.status.reason, "not a FAT volume: it holds an NTFS file system");
  SparseImage zeros(kMiB);
  EXPECT_EQ(get_image_attributes(zeros, 0, testing::dos_path("\\A.TXT")).status.reason,
            "an empty image");
}

}  // namespace
}  // namespace attrbyte::storage
