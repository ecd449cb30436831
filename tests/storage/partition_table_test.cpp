// GPT and MBR extended partitions on disks laid out in memory: where each partition is found, how
// it is numbered, and every check of the tables failing once, with its reason and without a write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fat_builder.hpp"
#include "program/partition_list.hpp"
#include "storage/fat/fat_volume.hpp"
#include "storage/image/image_volume.hpp"
#include "storage/partition/crc32.hpp"
#include "storage/partition/table.hpp"

namespace attrbyte::storage {
namespace {

using testing::FatBuilder;
using testing::Geometry;
using testing::SparseImage;

constexpr std::uint64_t kMiB = 1 << 20;
// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored: the first three fields little-endian.
constexpr Guid kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A protective MBR, a GPT header in LBA 1 and its entry array in LBA 2, with both CRCs right
// until a test changes a field and chooses whether to seal again.
struct GptDisk {
  std::uint32_t sector_size;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> array;

  explicit GptDisk(std::uint32_t size, std::uint32_t entries = 128)
      : sector_size(size), header(size), array(std::size_t{entries} * 128) {
    const std::string signature = "EFI PART";
    std::copy(signature.begin(), signature.end(), header.begin());
    put(header, 8, 0x00010000, 4);
    put(header, 12, 92, 4);
    put(header, 24, 1, 8);
    put(header, 72, 2, 8);
    put(header, 80, entries, 4);
    put(header, 84, 128, 4);
  }
  void entry(int number, const Guid& type, std::uint64_t first, std::uint64_t last,
             const std::u16string& name = u"") {
    const std::size_t e = static_cast<std::size_t>(number - 1) * 128;
    std::copy(type.begin(), type.end(), array.begin() + static_cast<std::ptrdiff_t>(e));
    put(array, e + 32, first, 8);
    put(array, e + 40, last, 8);
    for (std::size_t i = 0; i < name.size(); ++i)
      put(array, e + 56 + 2 * i, name[i], 2);
  }
  void seal() {
    put(header, 88, crc32(array), 4);
    put(header, 16, 0, 4);
    const std::uint32_t size = std::min<std::uint32_t>(header[12] | header[13] << 8, sector_size);
    put(header, 16, crc32(std::span(header).first(size)), 4);
  }
  void write(SparseImage& image) const {
    testing::write_mbr(image, {{0xEE, 1, 0xFFFFFFFF}});
    image.put(sector_size, header);
    image.put(2ull * sector_size, array);
  }
};

// Get, then set 21h, through partition `partition` of `image`: exactly byte 11 of the file's entry
// changes.
void expect_set_once(SparseImage& image, int partition, std::uint64_t entry) {
  const DosPath path = testing::dos_path("\\F.TXT");
  const AttributeResult got = get_image_attributes(image, partition, path);
  ASSERT_FALSE(got.status.failed()) << got.status.reason;
  EXPECT_EQ(got.attributes, 0x20);
  auto before = image.written();
  const int writes = image.byte_writes();
  ASSERT_FALSE(set_image_attributes(image, partition, path, 0x21).failed());
  before[entry + 11] = 0x21;
  EXPECT_EQ(image.written(), before);
  EXPECT_EQ(image.byte_writes(), writes + 1);
}

// A refusal with `reason` for a get and a set, with nothing written.
void expect_refused(SparseImage& image, int partition, const std::string& reason) {
  const DosPath path = testing::dos_path("\\F.TXT");
  const auto before = image.written();
  const int writes = image.byte_writes();
  EXPECT_EQ(get_image_attributes(image, partition, path).status.reason, reason);
  const Status set = set_image_attributes(image, partition, path, 0x21);
  EXPECT_EQ(set.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(set.reason, reason);
  EXPECT_EQ(image.byte_writes(), writes);
  EXPECT_EQ(image.written(), before);
}

TEST(Crc32Test, MatchesZlib) {
  auto of = [](std::string_view text) {
    return crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_EQ(of(""), 0u);
  EXPECT_EQ(of("123456789"), 0xCBF43926u);
  EXPECT_EQ(of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Fed in pieces, the same.
  const std::string_view text = "123456789";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(crc32(std::span(p + 4, 5), crc32(std::span(p, 4))), 0xCBF43926u);
}

// The sector size is where the header stands; the FAT volume keeps its own bytes per sector.
TEST(GptTest, AtEachSectorSizeTheEntryNamesTheVolume) {
  struct Case {
    std::uint32_t sector_size;
    Geometry geometry;
  };
  const Case cases[] = {{512, Geometry::fat16()}, {4096, {4096, 1, 1, 2, 128, 400, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector_size);
    SparseImage image(64 * kMiB);
    GptDisk gpt(c.sector_size);
    const std::uint64_t first = kMiB / c.sector_size;
    const std::uint64_t last = first + 16 * kMiB / c.sector_size - 1;
    // Entry 1 unused and counted: the volume is partition 2.
    gpt.entry(2, kBasicData, first, last, u"data");
    gpt.seal();
    gpt.write(image);
    FatBuilder fat(image, c.geometry, kMiB);
    const std::uint64_t entry = fat.file(FatBuilder::kRoot, "F.TXT", 0x20);

    const PartitionTable table = read_partition_table(image);
    ASSERT_EQ(table.failure, "");
    EXPECT_EQ(table.sector_size, c.sector_size);
    ASSERT_EQ(table.partitions.size(), 128u);
    EXPECT_TRUE(table.partitions[0].empty);
    EXPECT_EQ(table.partitions[1].range(), (ByteRange{kMiB, 16 * kMiB}));
    EXPECT_EQ(table.partitions[1].name, "data");

    expect_set_once(image, 2, entry);
    EXPECT_EQ(get_image_attributes(image, 0, testing::dos_path("\\F.TXT")).attributes, 0x21);
    expect_refused(image, 1, "partition 1 is empty");
    expect_refused(image, 128, "partition 128 is empty");
    expect_refused(image, 129, "there is no partition 129");
    expect_refused(image, 8193, "partitions are numbered 1 to 8192");
  }
}

TEST(GptTest, EachCheckOfTheHeaderAndArrayRefusesTheDisk) {
  struct Case {
    const char* reason;
    std::function<void(GptDisk&)> damage;  // applied after a first seal
    bool seal_again;
  };
  const Case cases[] = {
      {"no GPT header in LBA 1 (no signature \"EFI PART\" at byte 512 or 4096)",
       [](GptDisk& g) { g.header[0] = 'e'; }, true},
      {"GPT header revision is not 1.0", [](GptDisk& g) { put(g.header, 8, 0x00020000, 4); }, true},
      {"GPT header size 91 is not 92 to 512", [](GptDisk& g) { put(g.header, 12, 91, 4); }, true},
      {"GPT header size 513 is not 92 to 512", [](GptDisk& g) { put(g.header, 12, 513, 4); }, true},
      {"GPT header CRC32 does not match", [](GptDisk& g) { g.header[56] ^= 1; }, false},
      // The CRC covers the header's whole size, beyond the 92 bytes that carry fields.
      {"GPT header CRC32 does not match",
       [](GptDisk& g) {
         put(g.header, 12, 96, 4);
         g.seal();
         g.header[95] = 1;
       },
       false},
      {"GPT header does not stand in the LBA it names", [](GptDisk& g) { put(g.header, 24, 2, 8); },
       true},
      {"GPT entry size 0 is not a multiple of 128", [](GptDisk& g) { put(g.header, 84, 0, 4); },
       true},
      {"GPT entry size 200 is not a multiple of 128", [](GptDisk& g) { put(g.header, 84, 200, 4); },
       true},
      {"GPT partition entry array is larger than 1 MiB",
       [](GptDisk& g) { put(g.header, 80, 8193, 4); }, true},
      {"GPT partition entry array lies outside the image",
       [](GptDisk& g) { put(g.header, 72, 1, 8); }, true},  // over the header
      {"GPT partition entry array lies outside the image",
       [](GptDisk& g) { put(g.header, 72, (4 * kMiB) / 512 - 31, 8); }, true},  // one sector past
      {"GPT partition entry array lies outside the image",
       [](GptDisk& g) { put(g.header, 72, 0x0080000000000000, 8); }, true},  // times 512 wraps
      {"GPT partition entry array CRC32 does not match", [](GptDisk& g) { g.array[200] = 1; },
       false},
      {"GPT entry 1 ends before it starts", [](GptDisk& g) { put(g.array, 40, 2047, 8); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SparseImage image(4 * kMiB);
    GptDisk gpt(512);
    gpt.entry(1, kBasicData, 2048, 4095);
    gpt.seal();
    c.damage(gpt);
    if (c.seal_again) gpt.seal();
    gpt.write(image);
    FatBuilder fat(image, Geometry::fat12(), 2048ull * 512);
    fat.file(FatBuilder::kRoot, "F.TXT", 0x20);
    for (int partition : {0, 1})
      expect_refused(image, partition, std::string("damaged partition table: ") + c.reason);
    EXPECT_EQ(program::list_partitions(image).failure,
              std::string("damaged partition table: ") + c.reason);
  }
}

// An MBR whose partition 2 is extended: logical partitions 5 and 6, each in a record of the chain.
struct ExtendedDisk {
  SparseImage image{64 * kMiB};
  std::uint64_t entry5 = 0;
  std::uint64_t entry6 = 0;

  ExtendedDisk() {
    testing::write_mbr(image, {{0x83, 2048, 2048}, {0x05, 8192, 32768}});
    // EBR 1 at 8192: logical 5 at 8192 + 2048; its link at 16384 - 8192, from the extended start.
    testing::write_mbr(image, {{0x06, 2048, 4096}, {0x05, 8192, 8192}}, 8192);
    testing::write_mbr(image, {{0x0E, 2048, 22528}}, 16384);  // to the extended partition's end
    entry5 =
        FatBuilder(image, Geometry::fat12(), 10240ull * 512).file(FatBuilder::kRoot, "F.TXT", 0x20);
    entry6 =
        FatBuilder(image, Geometry::fat16(), 18432ull * 512).file(FatBuilder::kRoot, "F.TXT", 0x20);
  }
};

TEST(ExtendedTest, LogicalPartitionsAreNumberedFromFiveInChainOrder) {
  ExtendedDisk disk;
  const PartitionTable table = read_partition_table(disk.image);
  ASSERT_EQ(table.failure, "");
  ASSERT_EQ(table.partitions.size(), 6u);
  EXPECT_EQ(table.partitions[4].range(), (ByteRange{10240ull * 512, 4096ull * 512}));
  EXPECT_EQ(table.partitions[5].range(), (ByteRange{18432ull * 512, 22528ull * 512}));
  EXPECT_EQ(table.partitions[5].mbr_type, 0x0E);

  expect_set_once(disk.image, 6, disk.entry6);
  expect_set_once(disk.image, 0, disk.entry5);  // partition 1 holds no FAT volume: 5 is the first
  expect_refused(disk.image, 2, "partition 2 holds no FAT volume: it is an extended partition");
  expect_refused(disk.image, 4, "partition 4 is empty");
  expect_refused(disk.image, 7, "there is no partition 7");

  EXPECT_EQ(program::list_partitions(disk.image).lines,
            "1: start 2048, 2048 sectors of 512 bytes, type 83h, nothing (its first sectors are "
            "zero)\n"
            "2: start 8192, 32768 sectors of 512 bytes, type 05h (extended)\n"
            "5: start 10240, 4096 sectors of 512 bytes, type 06h, FAT12\n"
            "6: start 18432, 22528 sectors of 512 bytes, type 0Eh, FAT16\n");
}

TEST(ExtendedTest, ADamagedChainIsRefusedWithItsReason) {
  struct Case {
    const char* reason;
    std::function<void(SparseImage&)> damage;
  };
  const Case cases[] = {
      {"the chain of extended boot records loops",
       [](SparseImage& i) {
         testing::write_mbr(i, {{0x0E, 2048, 4096}, {0x05, 0, 1}}, 16384);
       }},
      {"the chain of extended boot records loops",  // a record linking to itself
       [](SparseImage& i) {
         testing::write_mbr(i, {{0x0E, 2048, 4096}, {0x05, 8192, 1}}, 16384);
       }},
      {"an extended boot record lies outside its extended partition",
       [](SparseImage& i) {
         testing::write_mbr(i, {{0x0E, 2048, 4096}, {0x05, 32768, 1}}, 16384);
       }},
      {"the extended partition reaches past the end of the image",
       [](SparseImage& i) {
         testing::write_mbr(i, {{0x83, 2048, 2048}, {0x05, 8192, 64 * 2048 - 8191}});
       }},
      {"the extended boot record in sector 16384 has no signature 55h AAh",
       [](SparseImage& i) { i.put(16384 * 512 + 511, std::vector<std::uint8_t>{0}); }},
      {"the chain of extended boot records is longer than 124",
       [](SparseImage& i) {
         // 125 records, one a sector, each holding nothing and linking to the next.
         for (std::uint32_t k = 0; k < 125; ++k)
           testing::write_mbr(i, {{}, {0x05, k + 1, 1}}, 8192 + k);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ExtendedDisk disk;
    c.damage(disk.image);
    for (int partition : {0, 1, 5})
      expect_refused(disk.image, partition, std::string("damaged partition table: ") + c.reason);
  }
}

// Partitions that share bytes: shown with a warning, never set, and listed with the pairs; an
// extended partition shares bytes with its own logical partitions by design.
TEST(OverlapTest, PartitionsThatShareBytesAreShownAndNeverSet) {
  struct Case {
    const char* why;
    std::function<void(ExtendedDisk&)> layout;         // over ExtendedDisk's sound table
    std::vector<std::pair<int, std::string>> refused;  // partition, its overlap reason
    std::string listed;                                // the lines after the partitions
  };
  const std::string table = "damaged partition table: ";
  const Case cases[] = {
      {"an extended partition and its own logical partitions", [](ExtendedDisk&) {}, {}, ""},
      {"a primary reaching into the extended partition",
       [](ExtendedDisk& d) {
         testing::write_mbr(d.image, {{0x83, 2048, 6145}, {0x05, 8192, 32768}});
       },
       {{1, table + "partitions 1 and 2 overlap"}, {2, table + "partitions 1 and 2 overlap"}},
       table + "partitions 1 and 2 overlap\n"},
      {"a logical partition reaching outside its extended partition",
       [](ExtendedDisk& d) {
         testing::write_mbr(d.image, {{0x0E, 2048, 22529}}, 16384);
       },
       {{2, table + "partitions 2 and 6 overlap"}, {6, table + "partitions 2 and 6 overlap"}},
       table + "partitions 2 and 6 overlap\n"},
      {"two logical partitions",
       [](ExtendedDisk& d) {
         testing::write_mbr(d.image, {{0x06, 2048, 8193}, {0x05, 8192, 8192}}, 8192);
       },
       {{5, table + "partitions 5 and 6 overlap"}, {6, table + "partitions 5 and 6 overlap"}},
       table + "partitions 5 and 6 overlap\n"},
      {"one primary over two logical partitions",
       [](ExtendedDisk& d) {
         testing::write_mbr(d.image,
                            {{0x83, 2048, 2048}, {0x05, 8192, 32768}, {0x83, 12288, 8192}});
       },
       {{2, table + "partitions 2 and 3 overlap"},
        {5, table + "partitions 3 and 5 overlap"},
        {6, table + "partitions 3 and 6 overlap"},
        {3, table + "partition 3 overlaps partitions 2, 5 and 6"}},
       table + "partitions 2 and 3 overlap\n" + table + "partitions 3 and 5 overlap\n" + table +
           "partitions 3 and 6 overlap\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExtendedDisk disk;
    c.layout(disk);
    const PartitionTable read = read_partition_table(disk.image);
    ASSERT_EQ(read.failure, "");
    for (const Partition& p : read.partitions) {
      std::string expected;
      for (const auto& [number, reason] : c.refused)
        if (number == p.number) expected = reason;
      EXPECT_EQ(overlap_reason(p), expected) << p.number;
    }
    for (const auto& [number, reason] : c.refused) {
      const Partition* p = read.find(number);
      if (p == nullptr || p->extended || p->mbr_type == 0x83) continue;  // holds no volume
      const auto before = disk.image.written();
      const ImageFileSystem opened = open_image_file_system(disk.image, number);
      ASSERT_FALSE(opened.status.failed()) << opened.status.reason;
      EXPECT_EQ(opened.write_refused, reason);
      EXPECT_EQ(
          opened.warnings,
          std::vector<std::string>{reason + "; the drive is shown, but nothing on it can be set"});
      EXPECT_EQ(opened.volume->get(testing::dos_path("\\F.TXT")).attributes, 0x20);
      const Status set = set_image_attributes(disk.image, number, testing::dos_path("\\F.TXT"), 1);
      EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
      EXPECT_EQ(set.reason, reason);
      EXPECT_EQ(disk.image.written(), before);
    }
    const std::string lines = program::list_partitions(disk.image).lines;
    const std::size_t tail = lines.find(table);
    EXPECT_EQ(tail == std::string::npos ? "" : lines.substr(tail), c.listed);
  }
}

// GPT entries that share bytes, the way a set in one changed a file of the other: the same range
// twice, and a third entry inside the first.
TEST(OverlapTest, GptEntriesAreComparedAsTheirRangesAre) {
  SparseImage image(64 * kMiB);
  GptDisk gpt(512);
  gpt.entry(1, kBasicData, 2048, 2048 + 32767);
  gpt.entry(2, kBasicData, 2048, 2048 + 32767);
  gpt.entry(3, kBasicData, 40000, 40000 + 99);
  gpt.entry(4, kBasicData, 34815, 34815);  // the last sector of 1 and 2
  gpt.seal();
  gpt.write(image);
  const std::uint64_t entry =
      FatBuilder(image, Geometry::fat16(), 2048ull * 512).file(FatBuilder::kRoot, "F.TXT", 0x20);
  const PartitionTable table = read_partition_table(image);
  ASSERT_EQ(table.failure, "");
  EXPECT_EQ(overlap_reason(*table.find(1)),
            "damaged partition table: partition 1 overlaps partitions 2 and 4");
  EXPECT_EQ(overlap_reason(*table.find(3)), "");
  EXPECT_EQ(overlap_reason(*table.find(4)),
            "damaged partition table: partition 4 overlaps partitions 1 and 2");
  for (int partition : {0, 1, 2}) {
    const ImageFileSystem opened = open_image_file_system(image, partition);
    EXPECT_NE(opened.write_refused, "") << partition;
    EXPECT_EQ(set_image_attributes(image, partition, testing::dos_path("\\F.TXT"), 1).code,
              DOS_ACCESS_DENIED);
  }
  EXPECT_EQ(image.at(entry + 11), 0x20);
}

// More than 128 entries: numbered to the array's count, and an entry past 128 is found and named.
TEST(GptTest, AnArrayOfMoreThan128EntriesIsNumberedToItsCount) {
  SparseImage image(64 * kMiB);
  GptDisk gpt(512, 256);
  gpt.entry(130, kBasicData, 2048, 2048 + 32767, u"far");
  gpt.seal();
  gpt.write(image);
  const std::uint64_t entry =
      FatBuilder(image, Geometry::fat16(), 2048ull * 512).file(FatBuilder::kRoot, "F.TXT", 0x20);
  const PartitionTable table = read_partition_table(image);
  ASSERT_EQ(table.failure, "");
  ASSERT_EQ(table.partitions.size(), 256u);
  EXPECT_EQ(table.partitions[129].name, "far");
  expect_set_once(image, 130, entry);
  EXPECT_EQ(get_image_attributes(image, 0, testing::dos_path("\\F.TXT")).attributes, 0x21);
  expect_refused(image, 256, "partition 256 is empty");
  expect_refused(image, 257, "there is no partition 257");
}

// A device that says what its logical sectors are, as a block device does.
class SizedSectors : public SparseImage {
 public:
  SizedSectors(std::uint64_t size, std::uint32_t sector) : SparseImage(size), sector_(sector) {}
  std::uint32_t logical_sector_size() const override { return sector_; }

 private:
  std::uint32_t sector_;
};

// An MBR of 4096-byte sectors: a block device says so; an image file does by where its entries
// lead, only when 512-byte sectors lead nowhere and 4096-byte ones to a volume of 4096-byte
// sectors.
TEST(MbrSectorsTest, FourKibSectorsWhereTheDeviceOrTheVolumesSaySo) {
  constexpr Geometry k4096 = {4096, 1, 1, 2, 128, 400, false};
  struct Case {
    const char* why;
    std::uint32_t device_sector;  // 0: an image file
    Geometry geometry;            // the volumes' own sectors
    std::uint32_t expected;       // the table's sectors; 0: no volume found in partition 1
  };
  const Case cases[] = {
      {"an image file, volumes of 4096-byte sectors", 0, k4096, 4096},
      {"an image file, volumes of 512-byte sectors", 0, Geometry::fat12(), 0},
      {"a block device of 4096-byte sectors", 4096, Geometry::fat12(), 4096},
      {"a block device of 512-byte sectors", 512, k4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SizedSectors image(64 * kMiB, c.device_sector);
    // In 4096-byte sectors: primary 1 at 1 MiB, extended 2 at 9 MiB, its logical 5 at 10 MiB.
    testing::write_mbr(image, {{0x06, 256, 2048}, {0x05, 2304, 4096}});
    testing::write_mbr(image, {{0x0E, 256, 2048}}, 2304ull * 8);
    const std::uint64_t e1 =
        FatBuilder(image, c.geometry, kMiB).file(FatBuilder::kRoot, "ONE.TXT", 0x20);
    const std::uint64_t e5 =
        FatBuilder(image, c.geometry, 10 * kMiB).file(FatBuilder::kRoot, "F.TXT", 0x20);
    const PartitionTable table = read_partition_table(image, probe_image_volume);
    EXPECT_EQ(table.sector_size, c.expected == 0 ? 512 : c.expected);
    if (c.expected == 0) {
      // In 512-byte sectors the chain's record is not where the extended entry points.
      EXPECT_EQ(table.failure,
                "damaged partition table: the extended boot record in sector 2304 has no "
                "signature 55h AAh");
      continue;
    }
    ASSERT_EQ(table.failure, "");
    ASSERT_EQ(table.partitions.size(), 5u);
    EXPECT_EQ(table.partitions[4].range(), (ByteRange{10 * kMiB, 2048ull * 4096}));
    expect_set_once(image, 5, e5);
    const AttributeResult one = get_image_attributes(image, 1, testing::dos_path("\\ONE.TXT"));
    EXPECT_EQ(one.attributes, 0x20) << one.status.reason;
    (void)e1;
    EXPECT_EQ(program::list_partitions(image).lines,
              "1: start 256, 2048 sectors of 4096 bytes, type 06h, FAT12\n"
              "2: start 2304, 4096 sectors of 4096 bytes, type 05h (extended)\n"
              "5: start 2560, 2048 sectors of 4096 bytes, type 0Eh, FAT12\n");
  }
}

TEST(ListingTest, GptLinesAndABareVolume) {
  SparseImage image(64 * kMiB);
  GptDisk gpt(4096);
  gpt.entry(1, kBasicData, 256, 256 + 4095, u"data \u00E9t\u00E9");
  // C12A7328-F81F-11D2-BA4B-00A0C93EC93B, the EFI system partition, with an ext4 signature.
  gpt.entry(3,
            {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E,
             0xC9, 0x3B},
            8192, 8193);
  gpt.seal();
  gpt.write(image);
  const FatBuilder fat(image, {4096, 1, 1, 2, 128, 400, false}, kMiB);
  image.put(8192ull * 4096 + 1080, std::vector<std::uint8_t>{0x53, 0xEF});
  EXPECT_EQ(program::list_partitions(image).lines,
            "1: start 256, 4096 sectors of 4096 bytes, type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 "
            "(basic data), name \"data \u00E9t\u00E9\", FAT12\n"
            "3: start 8192, 2 sectors of 4096 bytes, type C12A7328-F81F-11D2-BA4B-00A0C93EC93B "
            "(EFI system), name \"\", ext2 file system\n");

  SparseImage bare(16 * kMiB);
  const FatBuilder bare_fat(bare, Geometry::fat16());
  EXPECT_EQ(program::list_partitions(bare).lines,
            "no partition table; the whole image holds FAT16\n");
}

}  // namespace
}  // namespace attrbyte::storage
