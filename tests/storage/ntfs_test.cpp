#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fat_builder.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/ntfs/ntfs_boot_sector.hpp"
#include "storage/ntfs/ntfs_device.hpp"
#include "storage/ntfs/ntfs_volume.hpp"

namespace attrbyte::storage {
namespace {

namespace fs = std::filesystem;
using testing::dos_path;

// The device's bytes 1000 to 1000 + 4096 as the volume, with a byte pattern to recognise.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bytes_(8192), image_(std::span<std::uint8_t>(bytes_)) {
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      bytes_[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::vector<std::uint8_t> bytes_;
  MemoryImage image_;
  NtfsDeviceBridge bridge_{image_, {1000, 4096}};
  int error_ = 0;
};

TEST_F(BridgeTest, ReadsAreTheRangesAndStopAtItsEnd) {
  std::array<std::uint8_t, 16> out{};
  EXPECT_EQ(bridge_.pread(out, 0, error_), 16);
  EXPECT_EQ(out[0], bytes_[1000]);
  EXPECT_EQ(out[15], bytes_[1015]);
  // Cut short at the end of the range, though the device goes on.
  EXPECT_EQ(bridge_.pread(out, 4090, error_), 6);
  EXPECT_EQ(out[5], bytes_[5095]);
  EXPECT_EQ(bridge_.pread(out, 4096, error_), 0);
  EXPECT_EQ(bridge_.pread(out, std::int64_t{1} << 62, error_), 0);
  EXPECT_EQ(bridge_.pread(out, -1, error_), -1);
  EXPECT_EQ(error_, EINVAL);
}

TEST_F(BridgeTest, WritesLieInsideTheRangeOrAreRefusedWhole) {
  const std::vector<std::uint8_t> before = bytes_;
  const std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  // Not opened for writing: refused before the device sees it.
  EXPECT_EQ(bridge_.pwrite(data, 0, error_), -1);
  EXPECT_EQ(error_, EROFS);
  EXPECT_EQ(image_.writes(), 0);

  bridge_.set_writable(true);
  for (const std::int64_t offset : {std::int64_t{4089}, std::int64_t{4096}, std::int64_t{1} << 62,
                                    std::numeric_limits<std::int64_t>::max()}) {
    error_ = 0;
    EXPECT_EQ(bridge_.pwrite(data, offset, error_), -1) << offset;
    EXPECT_EQ(error_, ENOSPC) << offset;
  }
  EXPECT_EQ(bridge_.pwrite(data, -8, error_), -1);
  EXPECT_EQ(error_, EINVAL);
  EXPECT_EQ(bytes_, before);
  EXPECT_TRUE(bridge_.write_failed());

  EXPECT_EQ(bridge_.pwrite(data, 4088, error_), 8);  // the last 8 bytes of the range
  EXPECT_EQ(bytes_[5088], 1);
  EXPECT_EQ(bytes_[5095], 8);
  EXPECT_EQ(bytes_[5096], before[5096]);
}

TEST_F(BridgeTest, SeekIsFromTheRangeAndNeverNegativeOrWrapping) {
  EXPECT_EQ(bridge_.seek(100, SEEK_SET, error_), 100);
  EXPECT_EQ(bridge_.seek(-40, SEEK_CUR, error_), 60);
  EXPECT_EQ(bridge_.seek(-96, SEEK_END, error_), 4000);
  EXPECT_EQ(bridge_.seek(-4001, SEEK_CUR, error_), -1);
  EXPECT_EQ(bridge_.seek(std::numeric_limits<std::int64_t>::max(), SEEK_END, error_), -1);
  EXPECT_EQ(bridge_.seek(0, 42, error_), -1);
  EXPECT_EQ(error_, EINVAL);
  EXPECT_EQ(bridge_.position(), 4000);
}

// An NTFS boot sector that passes every check: 512-byte sectors, 8 sectors a cluster, 32767
// sectors, $MFT at cluster 4, $MFTMirr at cluster 2.
std::vector<std::uint8_t> boot_sector() {
  std::vector<std::uint8_t> s(16 << 20);
  const std::string oem = "NTFS    ";
  std::copy(oem.begin(), oem.end(), s.begin() + 3);
  s[11] = 0x00;
  s[12] = 0x02;
  s[13] = 8;
  s[0x28] = 0xFF;
  s[0x29] = 0x7F;
  s[0x30] = 4;
  s[0x38] = 2;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(NtfsBootSector, EachCheckHasItsReason) {
  struct Case {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    const char* reason;  // nullptr: a volume
  };
  const Case cases[] = {
      {0, {}, nullptr},
      {13, {0x80}, nullptr},  // 128 sectors of 512: 64 KiB clusters
      {13, {0xF5}, nullptr},  // 2^11 sectors: 1 MiB clusters
      {11, {0x00, 0x01}, nullptr},
      {11, {0x00, 0x00}, "the NTFS boot sector gives 0 bytes a sector"},
      {11, {0x00, 0x03}, "the NTFS boot sector gives 768 bytes a sector"},
      {11, {0x00, 0x20}, "the NTFS boot sector gives 8192 bytes a sector"},
      {13, {0x00}, "the NTFS boot sector gives 0 sectors a cluster"},
      {13, {0x06}, "the NTFS boot sector gives 6 sectors a cluster"},
      {13, {0x90}, "the NTFS boot sector gives 144 sectors a cluster"},
      {13, {0xF3}, "the NTFS boot sector gives 243 sectors a cluster"},
      {11, {0x00, 0x10, 0xF4}, "the NTFS boot sector gives clusters of 16777216 bytes"},
      {0x28, {0, 0, 0, 0, 0, 0, 0, 0}, "the NTFS boot sector counts no sectors"},
      {0x30, {0}, "$MFT starts at cluster 0, outside the volume"},
      {0x30, {0xFF, 0x0F}, "$MFT starts at cluster 4095, outside the volume"},
      {0x38,
       {0, 0, 0, 0, 0, 0, 0, 0x01},
       "$MFTMirr starts at cluster 72057594037927936, outside "
       "the volume"},
      {511, {0x00}, "the NTFS boot sector does not end with 55h AAh"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = boot_sector();
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
    MemoryImage image{std::span<const std::uint8_t>(bytes)};
    const NtfsBootSector boot = read_ntfs_boot_sector(image, image.whole());
    if (c.reason == nullptr) {
      EXPECT_EQ(boot.probe.kind, Probe::VOLUME) << c.offset << ": " << boot.probe.reason;
    } else {
      EXPECT_EQ(boot.probe.kind, Probe::DAMAGED) << c.reason;
      EXPECT_EQ(boot.probe.reason, std::string("damaged volume: ") + c.reason);
    }
  }
  // A volume larger than its range is one to show, not to set.
  for (const auto& [sectors, words] :
       {std::pair<std::uint64_t, const char*>{32769, "32769 sectors of 512 bytes in 32768"},
        {std::uint64_t{1} << 63, "9223372036854775808 sectors of 512 bytes in 32768"}}) {
    std::vector<std::uint8_t> bytes = boot_sector();
    for (int i = 0; i < 8; ++i)
      bytes[0x28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sectors >> (8 * i));
    MemoryImage image{std::span<const std::uint8_t>(bytes)};
    const NtfsBootSector whole = read_ntfs_boot_sector(image, image.whole());
    EXPECT_EQ(whole.probe.kind, Probe::VOLUME) << words;
    EXPECT_EQ(whole.probe.write_refused,
              std::string("damaged volume: the volume is larger than the image (") + words + ")");
    const NtfsBootSector part = read_ntfs_boot_sector(image, {0, image.size() - 512});
    EXPECT_EQ(part.probe.write_refused,
              std::string("damaged volume: the volume is larger than its partition (") +
                  std::to_string(sectors) + " sectors of 512 bytes in 32767)");
  }
  // Another OEM name, or a range too short for a boot sector: no NTFS volume at all.
  std::vector<std::uint8_t> bytes = boot_sector();
  MemoryImage image{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(read_ntfs_boot_sector(image, {0, 511}).probe.kind, Probe::NONE);
  bytes[3] = 'M';
  EXPECT_EQ(read_ntfs_boot_sector(image, image.whole()).probe.kind, Probe::NONE);
}

// A device over memory whose writes or flushes can be made to fail.
class FailingImage final : public ImageDevice {
 public:
  explicit FailingImage(std::vector<std::uint8_t>& bytes) : memory_(std::span(bytes)) {}
  std::uint64_t size() const override { return memory_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return memory_.read(offset, out);
  }
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (fail_writes) {
      error_ = "input/output error";
      return false;
    }
    ++writes;
    return memory_.write(offset, data);
  }
  bool flush() override {
    if (!fail_flush) return true;
    error_ = "no space left on device";
    return false;
  }
  bool fail_writes = false;
  bool fail_flush = false;
  int writes = 0;

 private:
  MemoryImage memory_;
};

// A 2 MiB volume made by mkntfs with \Notes.txt and \Docs\Inner.txt copied in by ntfscp (both of
// ntfs-3g); the tests skip where those tools are missing.
class NtfsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NTFS_SUPPORTED) GTEST_SKIP() << "this build has no NTFS support";
    std::string pattern = (fs::temp_directory_path() / "attrbyte-ntfs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string image = (dir_ / "n.img").string();
    const std::string text = (dir_ / "text").string();
    std::ofstream(text) << "some text\n";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string made = "truncate -s 2M " + image + " && mkntfs -F -Q -q " + image + quiet +
                             " && ntfscp " + image + " " + text + " /Notes.txt" + quiet;
    if (std::system(made.c_str()) != 0) GTEST_SKIP() << "mkntfs or ntfscp is missing";
    std::ifstream in(image, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<Volume> open(ImageDevice& device) {
    Status status;
    std::unique_ptr<Volume> volume = open_ntfs(device, device.whole(), status);
    EXPECT_FALSE(status.failed()) << status.reason;
    return volume;
  }

  fs::path dir_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(NtfsVolumeTest, ListsUserFilesOnlyAndShowsWhatItSet) {
  MemoryImage image{std::span<std::uint8_t>(bytes_)};
  std::unique_ptr<Volume> volume = open(image);
  std::vector<DirectoryEntry> entries;
  ASSERT_FALSE(volume->list(dos_path(""), entries).failed());
  // $MFT, $Volume, $Extend and the other metadata files are no entries.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Notes.txt");
  EXPECT_FALSE(entries[0].directory);
  EXPECT_EQ(volume->list(dos_path("Notes.txt"), entries).reason, "not a directory");

  EXPECT_EQ(volume->get(dos_path("NOTES.TXT")).attributes, 0x20);
  EXPECT_EQ(image.writes(), 0);  // shown through a read-only mount
  EXPECT_EQ(volume->set(dos_path("Notes.txt"), 0x40).reason, UNSETTABLE_REASON);
  ASSERT_FALSE(volume->set(dos_path("Notes.txt"), 0x07).failed());
  EXPECT_GT(image.writes(), 0);
  ASSERT_FALSE(volume->flush().failed());
  // What a new mount reads from the bytes: nothing was left in the library's caches.
  std::unique_ptr<Volume> again = open(image);
  EXPECT_EQ(again->get(dos_path("notes.txt")).attributes, 0x07);
}

TEST_F(NtfsVolumeTest, AWriteOrFlushThatFailsIsAReasonNeverLost) {
  {
    FailingImage image(bytes_);
    image.fail_writes = true;
    std::unique_ptr<Volume> volume = open(image);
    const Status set = volume->set(dos_path("Notes.txt"), 0x01);
    EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
    EXPECT_EQ(set.reason, "the change could not be written: input/output error");
  }
  {
    FailingImage image(bytes_);
    image.fail_flush = true;
    std::unique_ptr<Volume> volume = open(image);
    ASSERT_FALSE(volume->set(dos_path("Notes.txt"), 0x01).failed());
    const Status flushed = volume->flush();
    EXPECT_EQ(flushed.code, DOS_ACCESS_DENIED);
    EXPECT_EQ(flushed.reason, "the changes could not be made durable: no space left on device");
  }
}

TEST_F(NtfsVolumeTest, TheLibrarysOwnMessagesBecomeTheReasonNotStderr) {
  // $MFTMirr's copy of record 0 made to differ from $MFT's: the library refuses to mount.
  const std::uint64_t sector = bytes_[11] | bytes_[12] << 8;
  const std::uint64_t mirror = (bytes_[0x38] | bytes_[0x39] << 8) * sector * bytes_[13];
  bytes_[mirror + 0x10] ^= 0x01;
  MemoryImage image{std::span<const std::uint8_t>(bytes_)};
  std::unique_ptr<Volume> volume = open(image);
  ::testing::internal::CaptureStderr();
  const AttributeResult got = volume->get(dos_path("Notes.txt"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got.status.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(got.status.reason,
            "damaged volume: libntfs-3g cannot mount it: $MFTMirr does not match $MFT (record 0)");
}

}  // namespace
}  // namespace attrbyte::storage
