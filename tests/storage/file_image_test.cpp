#include "storage/device/file_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace attrbyte::storage {
namespace {

namespace fs = std::filesystem;

class FileImageTest : public ::testing::Test {
 protected:
  FileImageTest() {
    std::string pattern = (fs::temp_directory_path() / "attrbyte-file-image-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = (dir_ / "disk.img").string();
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  ~FileImageTest() override { fs::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Whether another open file description could take the lock `operation` now.
  bool lockable(int operation) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = ::flock(fd, operation | LOCK_NB) == 0;
    EXPECT_TRUE(ok || errno == EWOULDBLOCK);
    ::close(fd);
    return ok;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileImageTest, ReadsAndWritesOneByteInPlace) {
  FileImage image(path_, FileImage::Access::WRITE);
  ASSERT_TRUE(image.is_open()) << image.error();
  EXPECT_EQ(image.size(), 10u);
  std::array<std::uint8_t, 4> out{};
  ASSERT_TRUE(image.read(6, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "6789");
  EXPECT_TRUE(image.write_byte(3, 'x'));
  EXPECT_EQ(contents(), "012x456789");  // no truncation, nothing else written
  // Nothing outside the file is read or written.
  EXPECT_FALSE(image.read(7, out));
  EXPECT_EQ(image.error(), "past the end of the image");
  EXPECT_FALSE(image.write_byte(10, 'y'));
  EXPECT_EQ(contents(), "012x456789");
}

TEST_F(FileImageTest, AReadHoldsASharedLockAndAWriteAnExclusiveOne) {
  {
    FileImage reading(path_, FileImage::Access::READ);
    ASSERT_TRUE(reading.is_open());
    EXPECT_TRUE(lockable(LOCK_SH));
    EXPECT_FALSE(lockable(LOCK_EX));
    EXPECT_FALSE(reading.write_byte(0, 'x'));  // opened read-only
    EXPECT_EQ(reading.error(), "bad file descriptor");
  }
  {
    FileImage writing(path_, FileImage::Access::WRITE);
    ASSERT_TRUE(writing.is_open());
    EXPECT_FALSE(lockable(LOCK_SH));
  }
  EXPECT_TRUE(lockable(LOCK_EX));  // the lock went with the descriptor
  EXPECT_EQ(contents(), "0123456789");
}

// A lock held by another program (anyone who can read the image can take one) makes the open
// wait a little and then fail with a reason; a FIFO put in the image's place is refused at once.
TEST_F(FileImageTest, ALockHeldElsewhereOrAFifoFailsTheOpenInsteadOfHanging) {
  using std::chrono::milliseconds;
  const int holder = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  for (const auto access : {FileImage::Access::READ, FileImage::Access::WRITE}) {
    const FileImage image(path_, access, milliseconds(50));
    EXPECT_FALSE(image.is_open());
    EXPECT_EQ(image.error(), FileImage::LOCKED_REASON);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  EXPECT_TRUE(FileImage(path_, FileImage::Access::READ, milliseconds(50)).is_open());
  ::close(holder);

  const std::string fifo = (dir_ / "fifo.img").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto access : {FileImage::Access::READ, FileImage::Access::WRITE}) {
    const FileImage image(fifo, access);
    EXPECT_FALSE(image.is_open());
    EXPECT_EQ(image.error(), "not an image file or a block device");
  }
}

TEST_F(FileImageTest, OpeningFailsWithTheSystemsReasonInLowerCase) {
  struct Case {
    std::string path;
    FileImage::Access access;
    const char* reason;
  };
  const Case cases[] = {
      {(dir_ / "missing.img").string(), FileImage::Access::READ, "no such file or directory"},
      {dir_.string(), FileImage::Access::READ, "not an image file or a block device"},
      // What the path names is looked at before it is opened to read or write it.
      {dir_.string(), FileImage::Access::WRITE, "not an image file or a block device"},
      {"/dev/null", FileImage::Access::WRITE, "not an image file or a block device"},
      {"/dev/null", FileImage::Access::READ, "not an image file or a block device"},
  };
  for (const Case& c : cases) {
    const FileImage image(c.path, c.access);
    EXPECT_FALSE(image.is_open()) << c.path;
    EXPECT_EQ(image.error(), c.reason) << c.path;
    EXPECT_EQ(image.size(), 0u) << c.path;
  }
}

}  // namespace
}  // namespace attrbyte::storage
