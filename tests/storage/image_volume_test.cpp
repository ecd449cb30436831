/*
 * Checks how an ImageVolume opens, locks and writes a floppy image that lies on disk as a real
 * file. The fixture builds the image in memory, copies it into a fresh temporary directory and
 * removes that directory afterwards. Tests look at the volume from inside, through its results and
 * its count of openings, and from outside, through helpers that open the same file on their own.
 * The image must therefore be complete on disk before a volume is made.
 */
#include "storage/image/image_volume.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat_builder.hpp"

namespace attrbyte::storage {
namespace {

namespace fs = std::filesystem;
using testing::dos_path;
using testing::FatBuilder;
using testing::Geometry;
using testing::SparseImage;

// A FAT12 image file with \A.TXT (20h), \B.TXT (21h) and \SUB\C.TXT (00h).
class ImageVolumeTest : public ::testing::Test {
 protected:
  ImageVolumeTest() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "attrbyte-image-volume-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = (dir_ / "floppy.img").string();
    SparseImage image(1440ull * 1024);
    FatBuilder fat(image, Geometry::fat12());
    a_ = fat.file(FatBuilder::kRoot, "A.TXT", 0x20);
    fat.file(FatBuilder::kRoot, "B.TXT", 0x21);
    fat.file(fat.mkdir(FatBuilder::kRoot, "SUB"), "C.TXT", 0x00);
    std::vector<char> bytes(image.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(image.at(i));
    // The temporary stream closes at the end of this statement, which puts all bytes in the file
    // before a test opens it.
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }
  ~ImageVolumeTest() override { fs::remove_all(dir_); }

  std::uint8_t byte_at(std::uint64_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<long>(offset));
    return static_cast<std::uint8_t>(in.get());
  }
  // flock ties a lock to one opening of the file, so this new descriptor conflicts with the
  // volume's even within one process. LOCK_NB makes a conflict fail at once instead of hanging the
  // test, and the close drops a lock that was gained.
  bool lockable(int operation) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = ::flock(fd, operation | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
  std::string path_;
  std::uint64_t a_ = 0;
};

TEST_F(ImageVolumeTest, EveryFileOfARunIsReachedThroughOneOpening) {
  ImageVolume volume(path_, 0);
  EXPECT_EQ(volume.get(dos_path("\\A.TXT")).attributes, 0x20);
  EXPECT_EQ(volume.get(dos_path("\\B.TXT")).attributes, 0x21);
  EXPECT_EQ(volume.get(dos_path("\\SUB\\C.TXT")).attributes, 0x00);
  EXPECT_EQ(volume.get(dos_path("\\NONE.TXT")).status.reason, "no such file");
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(volume.list(dos_path("\\"), entries, listed).failed());
  EXPECT_EQ(volume.openings(), 1);
  // Held under a shared lock for the whole run: others may read, none may write.
  EXPECT_TRUE(lockable(LOCK_SH));
  EXPECT_FALSE(lockable(LOCK_EX));
}

TEST_F(ImageVolumeTest, ARunThatSetsHoldsTheImageExclusivelyAndWritesAtTheEnd) {
  {
    // Asking for write access up front lets the gets and sets share one opening; a volume first
    // opened for reading needs a second, as a later test shows.
    ImageVolume volume(path_, 0, FileImage::Access::WRITE);
    ASSERT_FALSE(volume.set(dos_path("\\A.TXT"), 0x01).failed());
    EXPECT_EQ(volume.get(dos_path("\\A.TXT")).attributes, 0x01);  // read back on the same opening
    ASSERT_FALSE(volume.set(dos_path("\\SUB\\C.TXT"), 0x27).failed());
    EXPECT_FALSE(lockable(LOCK_SH));
    EXPECT_EQ(volume.openings(), 1);
    EXPECT_FALSE(volume.flush().failed());
  }
  // A FAT directory entry has its attribute byte at offset 11, and a_ is where the entry of A.TXT
  // starts.
  EXPECT_EQ(byte_at(a_ + 11), 0x01);
  EXPECT_TRUE(lockable(LOCK_EX));  // let go with the volume
}

TEST_F(ImageVolumeTest, ARunThatTurnsFromShowingToSettingOpensOnceMore) {
  ImageVolume volume(path_, 0);
  EXPECT_EQ(volume.get(dos_path("\\A.TXT")).attributes, 0x20);
  ASSERT_FALSE(volume.set(dos_path("\\A.TXT"), 0x21).failed());
  EXPECT_EQ(volume.get(dos_path("\\A.TXT")).attributes, 0x21);
  // One opening for the first get and one for the set, which the last get uses again.
  EXPECT_EQ(volume.openings(), 2);
}

TEST_F(ImageVolumeTest, AnImageThatCannotBeOpenedIsAReason) {
  ImageVolume missing((dir_ / "missing.img").string(), 0);
  const AttributeResult got = missing.get(dos_path("\\A.TXT"));
  EXPECT_EQ(got.status.code, DOS_PATH_NOT_FOUND);
  EXPECT_EQ(got.status.reason, "no such file or directory");
  const Status set = missing.set(dos_path("\\A.TXT"), 0x01);
  // The reason is the same as for the get, but the DOS code differs.
  EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(set.reason, "no such file or directory");
  // Refused before the image is opened.
  EXPECT_EQ(missing.set(dos_path("\\A.TXT"), 0x10).reason, UNSETTABLE_REASON);
  EXPECT_EQ(missing.get(dos_path("\\")).status.reason, ROOT_REASON);
  EXPECT_EQ(missing.set(dos_path("\\"), 0x01).reason, ROOT_REASON);
}

}  // namespace
}  // namespace attrbyte::storage
