#include "storage/fat/fat_volume.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_builder.hpp"

namespace attrbyte::storage {
namespace {

using testing::FatBuilder;
using testing::Geometry;
using testing::SparseImage;

constexpr std::uint64_t kMiB = 1 << 20;

struct Kind {
  const char* name;
  Geometry geometry;
  FatType type;
};
const Kind kKinds[] = {
    {"FAT12", Geometry::fat12(), FatType::FAT12},
    {"FAT16", Geometry::fat16(), FatType::FAT16},
    {"FAT32", Geometry::fat32_small(), FatType::FAT32},
};

// A volume of each kind with the same tree:
//   \README.TXT (20h)   \LABEL (volume label)   \DELETED.TXT (deleted)   \OLD.TXT (E5h as 05h)
//   \SUB\ (10h) with "Long File Name.txt" (LONGFI~1.TXT, 01h), NOTES.TXT (C1h), "Ünïcode.txt"
class FatTest : public ::testing::TestWithParam<Kind> {
 protected:
  FatTest() : image_(400 * kMiB), fat_(image_, GetParam().geometry) {
    std::array<std::uint8_t, 32> label{};
    const auto name = FatBuilder::name11("VOLUMELA.BEL");
    std::copy(name.begin(), name.end(), label.begin());
    label[11] = 0x08;
    fat_.raw_entry(FatBuilder::kRoot, label);
    readme_ = fat_.file(FatBuilder::kRoot, "README.TXT", 0x20);
    std::array<std::uint8_t, 32> deleted{};
    const auto del = FatBuilder::name11("DELETED.TXT");
    std::copy(del.begin(), del.end(), deleted.begin());
    deleted[0] = 0xE5;
    fat_.raw_entry(FatBuilder::kRoot, deleted);
    std::array<std::uint8_t, 32> e5{};
    const auto old = FatBuilder::name11("XLD.TXT");
    std::copy(old.begin(), old.end(), e5.begin());
    e5[0] = 0x05;
    e5[11] = 0x04;
    fat_.raw_entry(FatBuilder::kRoot, e5);
    sub_ = fat_.mkdir(FatBuilder::kRoot, "SUB");
    long_ = fat_.file(sub_, "LONGFI~1.TXT", 0x01, "Long File Name.txt");
    fat_.file(sub_, "NOTES.TXT", 0xC1);
    fat_.file(sub_, "UNICOD~1.TXT", 0x02,
              "\xC3\x9Cn\xC3\xAF"
              "code.txt");
  }

  AttributeReply get(const std::string& path) { return get_image_attributes(image_, 0, path); }
  Outcome set(const std::string& path, std::uint16_t attributes) {
    return set_image_attributes(image_, 0, path, attributes);
  }

  SparseImage image_;
  FatBuilder fat_;
  std::uint64_t readme_ = 0, long_ = 0;
  std::uint32_t sub_ = 0;
};

TEST_P(FatTest, TheTypeIsDecidedByTheClusterCount) {
  EXPECT_EQ(find_in_image(image_, 0, "\\README.TXT").type, GetParam().type);
}

TEST_P(FatTest, LookupByShortAndLongName) {
  struct Case {
    std::string path;
    std::uint16_t error;
    std::uint8_t attributes;
  };
  const Case cases[] = {
      {"\\README.TXT", 0, 0x20},
      {"README.TXT", 0, 0x20},               // from the drive's root
      {"/readme.txt", 0, 0x20},              // ASCII letters folded
      {"\\README.TXT.", 0, 0x20},            // a trailing dot ends the name
      {"\\README.", DOS_FILE_NOT_FOUND, 0},  // "NAME." is NAME, with no extension
      {"\\SUB", 0, 0x10},
      {"\\SUB\\NOTES.TXT", 0, 0xC1},  // 40h and 80h as stored
      {"\\SUB\\LONGFI~1.TXT", 0, 0x01},
      {"\\SUB\\Long File Name.txt", 0, 0x01},
      {"\\SUB\\LONG FILE NAME.TXT", 0, 0x01},  // equal ignoring the case of ASCII letters
      {"\\SUB\\\xC3\x9Cn\xC3\xAF"
       "code.txt",
       0, 0x02},
      {"\\SUB\\\xC3\xBCn\xC3\xAF"
       "code.txt",
       DOS_FILE_NOT_FOUND, 0},  // only ASCII is folded
      {"\\SUB\\.", 0, 0x10},
      {"\\SUB\\..\\README.TXT", 0, 0x20},  // ".." of a root child is cluster 0, the root
      {"\\\xE5LD.TXT", 0, 0x04},           // a real E5h is stored as 05h
      {"\\DELETED.TXT", DOS_FILE_NOT_FOUND, 0},
      {"\\VOLUMELA.BEL", DOS_FILE_NOT_FOUND, 0},  // a volume label is no file
      {"\\MISSING.TXT", DOS_FILE_NOT_FOUND, 0},
      {"\\NODIR\\README.TXT", DOS_PATH_NOT_FOUND, 0},
      {"\\README.TXT\\X", DOS_PATH_NOT_FOUND, 0},  // not a directory
      {"\\", DOS_PATH_NOT_FOUND, 0},               // the root has no entry
      {"", DOS_PATH_NOT_FOUND, 0},
      {"\\..", DOS_FILE_NOT_FOUND, 0},  // the root has no dot entries
  };
  for (const Case& c : cases) {
    const AttributeReply r = get(c.path);
    EXPECT_EQ(r.outcome.code, c.error) << GetParam().name << " " << c.path;
    if (c.error == 0) {
      EXPECT_EQ(r.attributes, c.attributes) << GetParam().name << " " << c.path;
    }
  }
}

TEST_P(FatTest, SetChangesExactlyByteElevenOfTheEntry) {
  for (const auto& [path, entry, request, stored] :
       {std::tuple{"\\README.TXT", readme_, 0x27, 0x27},
        std::tuple{"\\SUB\\long file name.txt", long_, 0x00, 0x00},
        std::tuple{"\\README.TXT", readme_, 0x01, 0x01}}) {
    const auto before = image_.written();
    ASSERT_FALSE(set(path, static_cast<std::uint16_t>(request)).failed()) << path;
    auto after = image_.written();
    EXPECT_EQ(image_.at(entry + 11), stored);
    after.erase(entry + 11);
    auto expected = before;
    expected.erase(entry + 11);
    EXPECT_EQ(after, expected) << path;
  }
  // A directory keeps its 10h.
  ASSERT_FALSE(set("\\SUB", 0x02).failed());
  EXPECT_EQ(get("\\SUB").attributes, 0x12);
}

TEST_P(FatTest, SetRefusesWhatTheServiceRefusesAndWritesNothing) {
  const int writes = image_.byte_writes();
  for (std::uint16_t bits : {0x08, 0x10, 0x40, 0x80, 0x18, 0x100}) {
    EXPECT_EQ(set("\\README.TXT", bits).code, DOS_ACCESS_DENIED) << bits;
  }
  EXPECT_EQ(set("\\SUB", 0x10).code, DOS_ACCESS_DENIED);
  EXPECT_EQ(set("\\MISSING", 0x01).code, DOS_FILE_NOT_FOUND);
  EXPECT_EQ(set("\\", 0x01).code, DOS_PATH_NOT_FOUND);
  EXPECT_EQ(image_.byte_writes(), writes);
  EXPECT_EQ(get("\\README.TXT").attributes, 0x20);
}

INSTANTIATE_TEST_SUITE_P(Types, FatTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage to a FAT12 volume that has a file in a subdirectory.
struct Damaged {
  SparseImage image{kMiB};
  FatBuilder fat{image, Geometry::fat12()};
  std::uint32_t sub = fat.mkdir(FatBuilder::kRoot, "SUB");
  std::uint64_t file = fat.file(sub, "FILE.TXT", 0x20);
  std::uint64_t sub_entry =
      fat.cluster_offset(2) - std::uint64_t{64} * 32;  // the root's first entry
};

void expect_refused(Damaged& d, const std::string& why) {
  const int writes = d.image.byte_writes();
  EXPECT_TRUE(get_image_attributes(d.image, 0, "\\SUB\\FILE.TXT").outcome.failed()) << why;
  EXPECT_TRUE(set_image_attributes(d.image, 0, "\\SUB\\FILE.TXT", 0x01).failed()) << why;
  EXPECT_EQ(d.image.byte_writes(), writes) << why;
}

// Bytes written over a sound volume, and why they make it unsound.
struct Patch {
  const char* why;
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};

TEST(FatDamageTest, BadBootSectorsAreRefused) {
  const Patch patches[] = {
      {"no signature", 510, {0x00}},
      {"no jump", 0, {0x00}},
      {"bytes per sector 500", 11, {0xF4, 0x01}},
      {"cluster size 0", 13, {0}},
      {"cluster size 3", 13, {3}},
      {"cluster larger than 32 KiB", 13, {128}},
      {"no reserved sector", 14, {0, 0}},
      {"no FAT", 16, {0}},
      {"root entries not a whole sector", 17, {65, 0}},
      {"media byte", 21, {0x12}},
      {"FAT size 0", 22, {0, 0}},
      {"no sectors", 19, {0, 0}},
      {"data region beyond the volume", 19, {10, 0}},
      {"FAT too small for the clusters", 19, {0xFF, 0xFF}},
      {"volume larger than the file", 19, {0x00, 0x10}},
  };
  for (const Patch& p : patches) {
    Damaged d;
    d.image.write(p.offset, p.bytes);
    expect_refused(d, p.why);
  }
  Damaged truncated;
  truncated.image.truncate(std::uint64_t{64} * 1024);  // the volume is 200 KiB
  expect_refused(truncated, "a truncated image");
}

TEST(FatDamageTest, ClustersOutOfRangeAndChainsThatLoop) {
  {
    Damaged d;  // the directory entry points past the last cluster
    d.image.write(d.sub_entry + 26, std::vector<std::uint8_t>{0xFF, 0x0F});
    expect_refused(d, "directory cluster out of range");
  }
  {
    Damaged d;  // a subdirectory entry with cluster 0 that is not ".."
    d.image.write(d.sub_entry + 26, std::vector<std::uint8_t>{0x00, 0x00});
    expect_refused(d, "directory cluster 0");
  }
  {
    Damaged d;  // the directory is full of deleted entries and its chain points to itself
    for (std::uint32_t i = 2; i < d.fat.entries_per_cluster(); ++i) {
      std::array<std::uint8_t, 32> e{};
      e[0] = 0xE5;
      d.fat.raw_entry(d.sub, e);
    }
    EXPECT_EQ(get_image_attributes(d.image, 0, "\\SUB\\OTHER.TXT").outcome.code,
              DOS_FILE_NOT_FOUND);
    d.fat.set_fat(d.sub, d.sub);
    const int writes = d.image.byte_writes();
    EXPECT_EQ(get_image_attributes(d.image, 0, "\\SUB\\NOPE.TXT").outcome.code,
              DOS_GENERAL_FAILURE);
    EXPECT_EQ(d.image.byte_writes(), writes);
  }
  for (std::uint32_t value : {0x000u, 0x001u, 0xFF7u, 0xFF0u}) {
    Damaged d;  // a chain to a free, reserved, bad or nonexistent cluster
    for (std::uint32_t i = 3; i < d.fat.entries_per_cluster(); ++i) {
      std::array<std::uint8_t, 32> e{};
      e[0] = 0xE5;
      d.fat.raw_entry(d.sub, e);
    }
    d.fat.set_fat(d.sub, value);
    EXPECT_EQ(get_image_attributes(d.image, 0, "\\SUB\\NOPE.TXT").outcome.code, DOS_GENERAL_FAILURE)
        << value;
  }
}

TEST(FatDamageTest, ADirectoryOfMoreThan65536EntriesIsRefused) {
  SparseImage image(64 * kMiB);
  Geometry g = Geometry::fat16();
  g.sectors_per_cluster = 64;  // 1024 entries a cluster
  g.clusters = 5000;
  FatBuilder fat(image, g);
  const std::uint32_t dir = fat.mkdir(FatBuilder::kRoot, "BIG");
  std::array<std::uint8_t, 32> deleted{};
  deleted[0] = 0xE5;
  for (std::uint32_t i = 2; i < 65536; ++i)
    fat.raw_entry(dir, deleted);
  fat.file(dir, "LAST.TXT", 0x20);  // the 65537th entry
  EXPECT_EQ(get_image_attributes(image, 0, "\\BIG\\LAST.TXT").outcome.code, DOS_GENERAL_FAILURE);
}

TEST(FatDamageTest, Fat32ShapeChecks) {
  const Patch patches[] = {
      {"version not 0", 42, {1, 0}},
      {"root cluster 0", 44, {0, 0, 0, 0}},
      {"root cluster past the end", 44, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"active FAT that does not exist", 40, {0x85, 0x00}},
      {"total sectors 16 set", 19, {0x10, 0x00}},
      {"a FAT16 shape with FAT32's cluster count", 17, {16, 0}},
  };
  for (const Patch& p : patches) {
    SparseImage image(100 * kMiB);
    FatBuilder fat(image, Geometry::fat32_small());
    fat.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
    ASSERT_FALSE(get_image_attributes(image, 0, "FILE.TXT").outcome.failed());
    image.write(p.offset, p.bytes);
    EXPECT_TRUE(get_image_attributes(image, 0, "FILE.TXT").outcome.failed()) << p.why;
  }
  // A FAT32-shaped boot sector with too few clusters for FAT32 (as mkfs.fat -F 32 on 32 MiB).
  SparseImage image(100 * kMiB);
  Geometry few = Geometry::fat32_small();
  few.clusters = 60000;
  FatBuilder fat(image, few);
  fat.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
  EXPECT_EQ(get_image_attributes(image, 0, "FILE.TXT").outcome.code, DOS_GENERAL_FAILURE);
}

// A disk with an MBR: a FAT12 volume in partition 2 and a FAT16 one in partition 3.
TEST(FatPartitionTest, TheFirstFatPartitionOrTheOneNamed) {
  SparseImage image(64 * kMiB);
  std::vector<std::uint8_t> mbr(512, 0);
  auto entry = [&](int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::uint8_t* e = &mbr[0x1BE + 16 * (index - 1)];
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
      e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
  };
  entry(1, 0x05, 100, 50);  // an extended partition: not a FAT volume
  entry(2, 0x01, 2048, 8192);
  entry(3, 0x0E, 10240, 40000);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  image.write(0, mbr);
  FatBuilder p2(image, Geometry::fat12(), 2048ull * 512);
  p2.file(FatBuilder::kRoot, "ONE.TXT", 0x01);
  FatBuilder p3(image, Geometry::fat16(), 10240ull * 512);
  p3.file(FatBuilder::kRoot, "TWO.TXT", 0x02);

  EXPECT_EQ(get_image_attributes(image, 0, "\\ONE.TXT").attributes, 0x01);
  EXPECT_EQ(get_image_attributes(image, 2, "\\ONE.TXT").attributes, 0x01);
  EXPECT_EQ(get_image_attributes(image, 3, "\\TWO.TXT").attributes, 0x02);
  EXPECT_EQ(find_in_image(image, 3, "\\TWO.TXT").type, FatType::FAT16);
  EXPECT_EQ(get_image_attributes(image, 0, "\\TWO.TXT").outcome.code, DOS_FILE_NOT_FOUND);
  EXPECT_EQ(get_image_attributes(image, 1, "\\ONE.TXT").outcome.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(get_image_attributes(image, 4, "\\ONE.TXT").outcome.code, DOS_GENERAL_FAILURE);
  ASSERT_FALSE(set_image_attributes(image, 3, "\\TWO.TXT", 0x21).failed());
  EXPECT_EQ(get_image_attributes(image, 3, "\\TWO.TXT").attributes, 0x21);
}

// The cost of a lookup follows the path, not the volume.
TEST(FatCostTest, ALookupInAFourGibibyteVolumeReadsLittle) {
  SparseImage image(4ull << 30);
  Geometry g = Geometry::fat32_small();
  g.sectors_per_cluster = 8;
  g.clusters = 1046000;
  FatBuilder fat(image, g);
  const std::uint32_t a = fat.mkdir(FatBuilder::kRoot, "A");
  const std::uint32_t b = fat.mkdir(a, "B");
  fat.file(b, "FILE.TXT", 0x20);
  const std::uint64_t before = image.bytes_read();
  EXPECT_EQ(get_image_attributes(image, 0, "\\A\\B\\FILE.TXT").attributes, 0x20);
  EXPECT_LT(image.bytes_read() - before, 64u * 1024);
}

// The entry point a fuzzer calls: image bytes and a path, with no write when the lookup fails.
TEST(FatMemoryImageTest, ARandomImageIsRefusedWithoutAWrite) {
  std::vector<std::uint8_t> bytes(8192);
  std::uint32_t x = 12345;
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  MemoryImage image{std::span<std::uint8_t>(bytes)};
  EXPECT_TRUE(set_image_attributes(image, 0, "\\A.TXT", 0x01).failed());
  EXPECT_EQ(image.writes(), 0);
  const std::vector<std::uint8_t> none;
  MemoryImage empty{std::span<const std::uint8_t>(none)};
  EXPECT_TRUE(get_image_attributes(empty, 0, "\\A.TXT").outcome.failed());
}

}  // namespace
}  // namespace attrbyte::storage
