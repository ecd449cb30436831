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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat_builder.hpp"
#include "fuzz/image_input.hpp"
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
  bridge_.keep();
  ASSERT_TRUE(bridge_.apply());
  EXPECT_EQ(bytes_[5088], 1);
  EXPECT_EQ(bytes_[5095], 8);
  EXPECT_EQ(bytes_[5096], before[5096]);
}

// A device that records its writes in order, over memory.
class RecordingImage final : public ImageDevice {
 public:
  explicit RecordingImage(std::vector<std::uint8_t>& bytes) : memory_(std::span(bytes)) {}
  std::uint64_t size() const override { return memory_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return memory_.read(offset, out);
  }
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    writes.emplace_back(offset, data.size());
    if (writes.size() == fail_write) {
      error_ = "input/output error";
      return false;
    }
    return memory_.write(offset, data);
  }
  bool flush() override {
    ++flushes;
    return true;
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  std::size_t fail_write = 0;  // the write that fails, from 1; 0: none
  int flushes = 0;

 private:
  MemoryImage memory_;
};

TEST_F(BridgeTest, WritesAreHeldAsUnitsThatReadsSeeUntilApplied) {
  const std::vector<std::uint8_t> before = bytes_;
  std::vector<std::uint8_t> device_bytes = bytes_;
  RecordingImage device(device_bytes);
  NtfsDeviceBridge bridge(device, {1000, 4096 + 100});  // a last block of 100 bytes
  bridge.set_writable(true);
  auto write = [&](std::int64_t offset, std::size_t size, std::uint8_t value) {
    const std::vector<std::uint8_t> data(size, value);
    ASSERT_EQ(bridge.pwrite(data, offset, error_), static_cast<std::int64_t>(size));
  };
  auto read = [&](std::int64_t offset, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(bridge.pread(out, offset, error_), static_cast<std::int64_t>(size));
    return out;
  };
  write(4090, 10, 0xAA);  // across the block boundary into the short last block
  write(10, 4, 0xBB);
  EXPECT_EQ(bridge.pending_writes(), 2u);
  EXPECT_TRUE(device.writes.empty());
  std::vector<std::uint8_t> got = read(4088, 14);
  EXPECT_EQ(got[1], before[1000 + 4089]);
  EXPECT_EQ(got[2], 0xAA);
  EXPECT_EQ(got[11], 0xAA);
  EXPECT_EQ(got[12], before[1000 + 4100]);
  bridge.keep();
  write(12, 4, 0xCC);  // a second unit over the kept one, then dropped
  EXPECT_EQ(read(8, 10)[5], 0xCC);
  bridge.drop();
  got = read(8, 10);
  EXPECT_EQ(got[1], before[1009]);
  EXPECT_EQ(got[2], 0xBB);
  EXPECT_EQ(got[5], 0xBB);
  EXPECT_EQ(got[6], before[1014]);
  EXPECT_EQ(bridge.pending_writes(), 0u);
  EXPECT_TRUE(bridge.has_kept());
  EXPECT_EQ(device_bytes, before);

  // Applied in the order written, then flushed; the dropped write never reaches the device.
  ASSERT_TRUE(bridge.apply());
  EXPECT_EQ(device.writes,
            (std::vector<std::pair<std::uint64_t, std::size_t>>{{5090, 10}, {1010, 4}}));
  EXPECT_EQ(device.flushes, 1);
  EXPECT_EQ(device_bytes[1012], 0xBB);
  EXPECT_EQ(device_bytes[5099], 0xAA);
  EXPECT_FALSE(bridge.has_kept());
  EXPECT_EQ(read(10, 4), std::vector<std::uint8_t>(4, 0xBB));  // from the device now
}

TEST_F(BridgeTest, AFailedApplySaysWhyAndNothingIsHeldAfter) {
  std::vector<std::uint8_t> device_bytes = bytes_;
  RecordingImage device(device_bytes);
  NtfsDeviceBridge bridge(device, {0, 8192}, 2 * NtfsDeviceBridge::BLOCK);
  bridge.set_writable(true);
  const std::array<std::uint8_t, 2> data{1, 2};
  for (const std::int64_t offset : {0, 5000}) {
    EXPECT_FALSE(bridge.over_bound());
    ASSERT_EQ(bridge.pwrite(data, offset, error_), 2);
    bridge.keep();
  }
  EXPECT_TRUE(bridge.over_bound());  // two blocks held, and the writes' bytes
  ASSERT_EQ(bridge.pwrite(data, 100, error_), 2);
  EXPECT_FALSE(bridge.apply());  // never with a unit still pending
  EXPECT_TRUE(device.writes.empty());
  bridge.drop();
  device.fail_write = 2;
  EXPECT_FALSE(bridge.apply());
  EXPECT_EQ(bridge.device_error(), "input/output error");
  EXPECT_EQ(device.writes.size(), 2u);  // the first landed, the second failed, no flush
  EXPECT_EQ(device.flushes, 0);
  EXPECT_FALSE(bridge.has_kept());
  EXPECT_EQ(bridge.kept_memory(), 0u);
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
  Identity listed{};
  ASSERT_FALSE(volume->list(dos_path(""), entries, listed).failed());
  EXPECT_NE(listed, NO_IDENTITY);  // the root's, so that a walk catches an entry naming it
  // $MFT, $Volume, $Extend and the other metadata files are no entries.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Notes.txt");
  EXPECT_FALSE(entries[0].directory);
  EXPECT_EQ(volume->list(dos_path("Notes.txt"), entries, listed).reason, "not a directory");

  EXPECT_EQ(volume->get(dos_path("NOTES.TXT")).attributes, 0x20);
  EXPECT_EQ(image.writes(), 0);  // shown through a read-only mount
  EXPECT_EQ(volume->set(dos_path("Notes.txt"), 0x40).reason, UNSETTABLE_REASON);
  ASSERT_FALSE(volume->set(dos_path("Notes.txt"), 0x07).failed());
  EXPECT_EQ(image.writes(), 0);  // held until the flush, and shown from there
  EXPECT_EQ(volume->get(dos_path("notes.txt")).attributes, 0x07);
  ASSERT_FALSE(volume->flush().failed());
  EXPECT_GT(image.writes(), 0);
  // What a new mount reads from the bytes: nothing was left in the library's caches.
  std::unique_ptr<Volume> again = open(image);
  EXPECT_EQ(again->get(dos_path("notes.txt")).attributes, 0x07);
}

TEST_F(NtfsVolumeTest, AWriteOrFlushThatFailsIsAReasonNeverLost) {
  // The writes reach the device only at the flush, which reports every set not written.
  for (const bool writes : {true, false}) {
    FailingImage image(bytes_);
    image.fail_writes = writes;
    image.fail_flush = !writes;
    std::unique_ptr<Volume> volume = open(image);
    ASSERT_FALSE(volume->set(dos_path("Notes.txt"), 0x01).failed());
    const Status flushed = volume->flush();
    EXPECT_EQ(flushed.code, DOS_ACCESS_DENIED);
    EXPECT_EQ(flushed.reason, std::string("1 set of this run was not written to the disk: ") +
                                  (writes ? "input/output error" : "no space left on device"));
  }
}

TEST_F(NtfsVolumeTest, PastTheBoundKeptSetsAreAppliedBetweenTwoFilesAndTheUnmountAddsNothing) {
  const std::string second = (dir_ / "n.img").string() + " " + (dir_ / "text").string();
  ASSERT_EQ(std::system(("ntfscp " + second + " /Second.txt >/dev/null 2>&1").c_str()), 0);
  std::ifstream in(dir_ / "n.img", std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  MemoryImage image{std::span<std::uint8_t>(bytes_)};
  Status status;
  std::unique_ptr<Volume> volume = open_ntfs(image, image.whole(), status, 1);
  ASSERT_FALSE(volume->set(dos_path("Notes.txt"), 0x01).failed());
  EXPECT_EQ(image.writes(), 0);
  // The next set applies the first one's writes before it starts, and holds its own.
  ASSERT_FALSE(volume->set(dos_path("Second.txt"), 0x02).failed());
  const int applied = image.writes();
  EXPECT_GT(applied, 0);
  EXPECT_EQ(open(image)->get(dos_path("Notes.txt")).attributes, 0x01);
  EXPECT_EQ(open(image)->get(dos_path("Second.txt")).attributes, 0x20);
  // A set that changes nothing applies the second; the unmount after it writes nothing more.
  ASSERT_FALSE(volume->set(dos_path("Second.txt"), 0x02).failed());
  const int both = image.writes();
  EXPECT_GT(both, applied);
  const std::vector<std::uint8_t> before_unmount = bytes_;
  ASSERT_FALSE(volume->flush().failed());
  EXPECT_EQ(image.writes(), both);
  EXPECT_EQ(bytes_, before_unmount);
  EXPECT_EQ(open(image)->get(dos_path("Second.txt")).attributes, 0x02);
}

// A lookup in a directory already listed takes its names from the listing instead of the
// index: it must find what the index finds, twins and names folded by $UpCase alike.
TEST_F(NtfsVolumeTest, ALookupAfterAListingFindsWhatTheIndexFinds) {
  const std::string copy = "ntfscp " + (dir_ / "n.img").string() + " " + (dir_ / "text").string();
  for (const char* name : {"/twin.txt", "/TWIN.txt", "/\xc3\x84rger.txt"})
    ASSERT_EQ(std::system((copy + " '" + name + "' >/dev/null 2>&1").c_str()), 0) << name;
  std::ifstream in(dir_ / "n.img", std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  MemoryImage image{std::span<std::uint8_t>(bytes_)};
  struct Case {
    const char* path;
    Spelling spelling;
    std::uint16_t code;
    std::string reason;
  };
  const std::string twins = "2 names match: TWIN.txt, twin.txt";
  const Case cases[] = {
      {"twin.txt", Spelling::AS_TYPED, 0, ""},
      {"TWIN.txt", Spelling::AS_TYPED, 0, ""},
      {"Twin.txt", Spelling::AS_TYPED, DOS_FILE_NOT_FOUND, twins},
      {"TWIN.TXT", Spelling::FOLDED, DOS_FILE_NOT_FOUND, twins},
      {"notes.TXT", Spelling::AS_TYPED, 0, ""},
      {"NOTES.TXT", Spelling::FOLDED, 0, ""},
      {"\xc3\xa4RGER.TXT", Spelling::AS_TYPED, 0,
       ""},  // \xc4 folded to \xe4 by $UpCase, not by ASCII
      {"twin.txt\\x", Spelling::AS_TYPED, DOS_PATH_NOT_FOUND, "not a directory"},
      {"twin.tx", Spelling::AS_TYPED, DOS_FILE_NOT_FOUND, "no such file"},
      {"$MFT", Spelling::AS_TYPED, DOS_FILE_NOT_FOUND, "no such file"},
  };
  std::unique_ptr<Volume> indexed = open(image);
  std::unique_ptr<Volume> listed = open(image);
  std::vector<DirectoryEntry> entries;
  Identity identity{};
  ASSERT_FALSE(listed->list(dos_path(""), entries, identity).failed());
  ASSERT_EQ(entries.size(), 4u);
  for (const Case& c : cases) {
    for (Volume* volume : {indexed.get(), listed.get()}) {
      const AttributeResult got = volume->get(dos_path(c.path, c.spelling));
      EXPECT_EQ(got.status.code, c.code) << c.path;
      EXPECT_EQ(got.status.reason, c.reason) << c.path;
      EXPECT_EQ(got.attributes, c.code == 0 ? 0x20 : 0) << c.path;
    }
  }
  // The twins are told apart through the listing too: a set reaches the one named exactly.
  ASSERT_FALSE(listed->set(dos_path("TWIN.txt"), 0x21).failed());
  ASSERT_FALSE(listed->flush().failed());
  EXPECT_EQ(open(image)->get(dos_path("TWIN.txt")).attributes, 0x21);
  EXPECT_EQ(open(image)->get(dos_path("twin.txt")).attributes, 0x20);
}

// A walk's entry is taken by the handle its listing gave, whatever its name would find: twins
// that a folded name cannot tell apart each get their own byte, also across the mount a set
// changes to, and a held file is no directory to list. The record must still give the file the
// name it was listed by: a handle that leads to another file's record is a damaged entry.
TEST_F(NtfsVolumeTest, AHeldEntryIsTakenByItsHandleNotByItsName) {
  const std::string copy = "ntfscp " + (dir_ / "n.img").string() + " " + (dir_ / "text").string();
  for (const char* name : {"/twin.txt", "/TWIN.txt"})
    ASSERT_EQ(std::system((copy + " '" + name + "' >/dev/null 2>&1").c_str()), 0) << name;
  std::ifstream in(dir_ / "n.img", std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  MemoryImage image{std::span<std::uint8_t>(bytes_)};
  std::unique_ptr<Volume> volume = open(image);
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(volume->list(dos_path(""), entries, listed).failed());
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, std::uint64_t> handles;
  for (const DirectoryEntry& entry : entries)
    handles[entry.name] = entry.handle;
  ASSERT_NE(handles["twin.txt"], handles["TWIN.txt"]);

  DosPath folded = dos_path("TWIN.TXT", Spelling::FOLDED);
  EXPECT_EQ(volume->get(folded).status.reason, "2 names match: TWIN.txt, twin.txt");
  folded.held = handles["twin.txt"];
  EXPECT_EQ(volume->get(folded).status.reason,
            "damaged volume: the index entry of TWIN.TXT names the MFT record of another file");
  const std::pair<const char*, std::uint16_t> sets[] = {{"twin.txt", 0x21}, {"TWIN.txt", 0x22}};
  for (const auto& [name, byte] : sets) {
    folded = dos_path(name, Spelling::FOLDED);  // a lookup of either finds both
    folded.held = handles[name];
    ASSERT_FALSE(volume->set(folded, byte).failed()) << name;
    const AttributeResult got = volume->get(folded);
    EXPECT_EQ(got.attributes, byte) << name;
    EXPECT_EQ(got.entry, volume->get(dos_path(name)).entry) << name;
  }
  folded = dos_path("Notes.txt");
  folded.held = handles["Notes.txt"];
  EXPECT_EQ(volume->list(folded, entries, listed).reason, "not a directory");
  ASSERT_FALSE(volume->flush().failed());
  std::unique_ptr<Volume> again = open(image);
  for (const auto& [name, byte] : sets)
    EXPECT_EQ(again->get(dos_path(name)).attributes, byte) << name;
  EXPECT_EQ(again->get(dos_path("Notes.txt")).attributes, 0x20);
}

// A set to what is stored writes nothing, not even what a read-write mount would: NTFS keeps
// FILE_ATTRIBUTE_NORMAL for a file with no bit, which the byte shows as 00.
TEST_F(NtfsVolumeTest, ASetThatChangesNothingWritesNothing) {
  MemoryImage image{std::span<std::uint8_t>(bytes_)};
  std::unique_ptr<Volume> first = open(image);
  ASSERT_FALSE(first->set(dos_path("Notes.txt"), 0x00).failed());
  ASSERT_FALSE(first->flush().failed());
  const std::vector<std::uint8_t> cleared = bytes_;
  const int writes = image.writes();
  for (const char* path : {"Notes.txt", "NOTES.TXT"}) {
    std::unique_ptr<Volume> again = open(image);
    EXPECT_EQ(again->get(dos_path(path)).attributes, 0x00);
    ASSERT_FALSE(again->set(dos_path(path), 0x00).failed()) << path;
    ASSERT_FALSE(again->flush().failed()) << path;
    EXPECT_EQ(image.writes(), writes) << path;
    EXPECT_EQ(bytes_, cleared) << path;
  }
}

// A mkntfs volume (fuzz/make_ntfs_inputs.py) whose Docs\A.TXT has a second name in Other, whose
// $INDEX_ROOT the library cannot find: its set fails after writing part of the change.
TEST(NtfsDamagedIndex, ARefusedSetLeavesNoByteAndTheSetsKeptBeforeItAreWrittenAtTheEnd) {
  if (!NTFS_SUPPORTED) GTEST_SKIP() << "this build has no NTFS support";
  std::ifstream in(ATTRBYTE_SOURCE_DIR
                   "/fuzz/regressions/fuzz_ntfs_image/other-link-index-root-missing",
                   std::ios::binary);
  const std::vector<std::uint8_t> input(std::istreambuf_iterator<char>(in), {});
  fuzzing::ImageInput read;
  ASSERT_TRUE(fuzzing::read_image_input(input.data(), input.size(), read));
  std::vector<std::uint8_t> bytes = fuzzing::expand_runs(read.image, std::size_t{8} << 20);
  ASSERT_EQ(bytes.size(), std::size_t{2} << 20);
  const std::vector<std::uint8_t> before = bytes;
  MemoryImage image{std::span<std::uint8_t>(bytes)};
  Status status;
  {
    std::unique_ptr<Volume> volume = open_ntfs(image, image.whole(), status);
    EXPECT_EQ(volume->set(dos_path("Docs\\A.TXT"), 0x01).reason,
              "the change could not be written: failed to lookup $INDEX_ROOT");
    ASSERT_FALSE(volume->flush().failed());
    EXPECT_EQ(bytes, before);  // nothing of it, nor of the mount or unmount
  }
  std::unique_ptr<Volume> volume = open_ntfs(image, image.whole(), status);
  ASSERT_FALSE(volume->set(dos_path("Docs\\C.TXT"), 0x01).failed());
  EXPECT_TRUE(volume->set(dos_path("Docs\\A.TXT"), 0x01).failed());
  // Mounted again over what was kept, read-only for a show first.
  EXPECT_EQ(volume->get(dos_path("Docs\\C.TXT")).attributes, 0x01);
  EXPECT_EQ(volume->get(dos_path("Docs\\A.TXT")).attributes, 0x20);
  EXPECT_EQ(image.writes(), 0);
  ASSERT_FALSE(volume->flush().failed());
  EXPECT_GT(image.writes(), 0);
  std::unique_ptr<Volume> again = open_ntfs(image, image.whole(), status);
  EXPECT_EQ(again->get(dos_path("Docs\\C.TXT")).attributes, 0x01);
  EXPECT_EQ(again->get(dos_path("Docs\\A.TXT")).attributes, 0x20);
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
