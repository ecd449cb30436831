#include "storage/host/host_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "host/dos_path.hpp"
#include "storage/host/dosattrib.hpp"

namespace attrbyte::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Blobs kept in memory, with a write that can be made to fail as a file system without user
// extended attributes, a read-only one, or a permission refusal would.
class FakeStore : public AttributeStore {
 public:
  std::map<std::string, Bytes> blobs;
  int write_error = 0;
  int writes = 0;

  std::optional<Bytes> read(const std::string& path) override {
    const auto b = blobs.find(path);
    if (b == blobs.end()) return std::nullopt;
    return b->second;
  }
  int write(const std::string& path, std::span<const std::uint8_t> blob) override {
    ++writes;
    if (write_error != 0) return write_error;
    blobs[path] = Bytes(blob.begin(), blob.end());
    return 0;
  }
};

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/attrbyte-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::ofstream(root_ + "/file.txt") << "x";
    std::ofstream(root_ + "/.profile") << "x";
    std::filesystem::create_directory(root_ + "/dir");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  FakeStore store_;
};

TEST_F(HostFilesTest, GetReportsWhatADefaultSambaShareReports) {
  const std::string file = root_ + "/file.txt";
  EXPECT_EQ(get_host_attributes(store_, file, "file.txt").attributes, 0x00);
  const auto v5 = encode_dosattrib_v5(0xFF, 1);  // 08h, 10h, 40h, 80h are not kept
  store_.blobs[file] = Bytes(v5.begin(), v5.end());
  EXPECT_EQ(get_host_attributes(store_, file, "file.txt").attributes, 0x27);
  store_.blobs[file] = {'0', 'x', '2', '1'};
  EXPECT_EQ(get_host_attributes(store_, file, "file.txt").attributes, 0x21);
  store_.blobs[file] = {0, 0, 6, 0, 6, 0};  // unreadable: no attributes
  EXPECT_EQ(get_host_attributes(store_, file, "file.txt").attributes, 0x00);

  EXPECT_EQ(get_host_attributes(store_, root_ + "/dir", "dir").attributes, 0x10);
  EXPECT_EQ(get_host_attributes(store_, root_ + "/.profile", ".profile").attributes, 0x02);
  EXPECT_EQ(get_host_attributes(store_, root_ + "/dir/.", ".").attributes, 0x10);
  EXPECT_EQ(get_host_attributes(store_, root_ + "/missing", "missing").outcome.code,
            DOS_FILE_NOT_FOUND);
}

TEST_F(HostFilesTest, SetWritesOneVersionFiveBlobAndKeepsWhatItMust) {
  const std::string file = root_ + "/file.txt";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_FALSE(set_host_attributes(store_, file, 0x21).failed());
  auto decoded = decode_dosattrib(store_.blobs[file]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 5);
  EXPECT_EQ(decoded->attributes, 0x21u);
  // No blob before: the create time is the oldest of the file's times.
  const struct timespec oldest =
      std::min({before.st_atim, before.st_mtim, before.st_ctim}, [](const auto& a, const auto& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
      });
  EXPECT_EQ(decoded->create_time, nttime_from_unix(oldest.tv_sec, oldest.tv_nsec));

  // A valid old blob keeps its create time and its bits above FFh.
  const auto old = encode_dosattrib_v5(0x1201, 0x0123456789ABCDEFull);
  store_.blobs[file] = Bytes(old.begin(), old.end());
  ASSERT_FALSE(set_host_attributes(store_, file, 0x04).failed());
  decoded = decode_dosattrib(store_.blobs[file]);
  EXPECT_EQ(decoded->attributes, 0x1204u);
  EXPECT_EQ(decoded->create_time, 0x0123456789ABCDEFull);

  ASSERT_FALSE(set_host_attributes(store_, root_ + "/dir", 0x02).failed());
  EXPECT_EQ(decode_dosattrib(store_.blobs[root_ + "/dir"])->attributes, 0x12u);

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);  // permissions are never touched
}

TEST_F(HostFilesTest, SetRefusesBitsItCannotStoreAndFailsWhenTheStoreRefuses) {
  const std::string file = root_ + "/file.txt";
  for (std::uint16_t bits : {0x08, 0x10, 0x40, 0x80, 0x31}) {
    EXPECT_EQ(set_host_attributes(store_, file, bits).code, DOS_ACCESS_DENIED) << bits;
  }
  EXPECT_EQ(store_.writes, 0);
  for (int error : {ENOTSUP, EROFS, EACCES, EPERM}) {
    store_.write_error = error;
    EXPECT_EQ(set_host_attributes(store_, file, 0x01).code, DOS_ACCESS_DENIED) << error;
  }
  EXPECT_TRUE(store_.blobs.empty());
  EXPECT_EQ(set_host_attributes(store_, root_ + "/missing", 0x01).code, DOS_FILE_NOT_FOUND);
}

TEST_F(HostFilesTest, PathsResolveWithDrivesCaseAndDotDot) {
  std::ofstream(root_ + "/dir/Notes.TXT") << "x";
  std::ofstream(root_ + "/dir/twin") << "x";
  std::ofstream(root_ + "/dir/TWIN") << "x";
  DriveMap drives;
  drives.directories['X'] = root_;
  struct Case {
    std::string dos_path;
    std::uint16_t error;
    std::string host_path;  // below root_
  };
  const Case cases[] = {
      {"X:\\DIR\\NOTES.TXT", 0, "/dir/Notes.TXT"},
      {"x:dir/notes.txt", 0, "/dir/Notes.TXT"},
      {"X:\\dir\\twin", 0, "/dir/twin"},  // the exact name first
      {"X:\\DIR\\TWIN", 0, "/dir/TWIN"},
      {"X:\\DIR\\Twin", DOS_FILE_NOT_FOUND, ""},  // two candidates: never guess
      {"X:\\..\\..\\dir", 0, "/dir"},             // never above the drive's root
      {"X:\\dir\\..\\file.txt", 0, "/file.txt"},
      {"X:\\nodir\\file.txt", DOS_PATH_NOT_FOUND, ""},
      {"X:\\file.txt\\x", DOS_PATH_NOT_FOUND, ""},
      {"X:\\missing", DOS_FILE_NOT_FOUND, ""},
      {"X:\\", DOS_PATH_NOT_FOUND, ""},          // the root has no entry
      {"Y:\\file.txt", DOS_PATH_NOT_FOUND, ""},  // not mapped
  };
  for (const Case& c : cases) {
    const ResolvedPath r = resolve_host_path(c.dos_path, drives);
    EXPECT_EQ(r.outcome.code, c.error) << c.dos_path;
    if (c.error == 0) {
      EXPECT_EQ(r.host_path, root_ + c.host_path) << c.dos_path;
    }
  }
  const ResolvedPath absolute = resolve_host_path(root_ + "/DIR/notes.txt", drives);
  EXPECT_EQ(absolute.host_path, root_ + "/dir/Notes.TXT");
  EXPECT_EQ(absolute.name, "Notes.TXT");
}

}  // namespace
}  // namespace attrbyte::storage
