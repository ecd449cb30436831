/*
 * Checks the qcow2 reader against two references: a small image assembled byte by byte, with its
 * expected disk contents built beside it, and images made by qemu-img, compared with qemu-img's
 * own conversion back to raw. The hand-built bytes, sound or damaged, are wrapped in a memory
 * device, opened and then read. Opening gives either an image, a reason for refusal or a reason
 * for passing the file on, while a bad data cluster shows only once it is read. The fixtures skip
 * their tests where the build cannot read qcow2, and the comparison with qemu also where qemu-img
 * does not run.
 */
#include "storage/device/qcow2_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#if ATTRBYTE_ZLIB
#include <zlib.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/device/file_image.hpp"
#include "storage/device/memory_image.hpp"

namespace attrbyte::storage {
namespace {

namespace fs = std::filesystem;

// Stores the low `size` bytes of value with the highest first, the byte order of qcow2 fields:
// put_be(b, 20, 9, 4) writes 00 00 00 09 at offsets 20 to 23. It overwrites in place and never
// grows the vector, so at + size must lie within it.
void put_be(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    bytes[at + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// A memory device that owns its bytes, as Qcow2Image::open wants a shared one.
class OwnedImage final : public ImageDevice {
 public:
  explicit OwnedImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // A range that runs past the end is refused whole, before a byte is copied, so copy_n below
    // stays inside bytes_.
    if (!whole().holds(offset, out.size())) {
      error_ = PAST_THE_END;
      return false;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }
  // Counts the attempt and fails, so a test can tell a write refused by the qcow2 layer from one
  // that got as far as the device.
  bool write(std::uint64_t, std::span<const std::uint8_t>) override {
    ++writes;
    return false;
  }
  int writes = 0;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Raw deflate with a 4 KiB window, as qemu compresses a cluster (nothing in a build without
// zlib, whose reader passes every image on).
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& data) {
#if ATTRBYTE_ZLIB
  // Zero-initialising leaves the allocator hooks null, which makes zlib use its own.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The 64 spare bytes leave room for data that does not shrink, since the one deflate call below
  // must finish the whole stream: Z_STREAM_END is expected, and no loop supplies more output
  // space.
  std::vector<std::uint8_t> out(data.size() + 64);
  stream.next_in = const_cast<std::uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
#else
  (void)data;
  return {};
#endif
}

// A version 3 image of 512-byte clusters, built by hand: the header, then the L1 table (one
// entry), one L2 table, data cluster A, compressed bytes, and data cluster B last in the file,
// each at a multiple of 1 KiB (so that clusters of 1 KiB can be tried on them). The disk is
// 32 KiB, the 64 clusters that one L2 table maps: 0 is A, 1 unallocated, 2 reads as zeros
// although it names A, 3 is compressed, 4 is B.
constexpr std::uint64_t CLUSTER = 512;
constexpr std::uint64_t L1_AT = 1024, L2_AT = 2048, A_AT = 3072, DEFLATED_AT = 4096, B_AT = 5120;
constexpr std::uint64_t DISK = 64 * CLUSTER;
// Bit 62 of an L2 entry marks the cluster as compressed; the bits below it then hold the file
// offset and a count of further sectors, not a plain cluster offset.
constexpr std::uint64_t COMPRESSED_BIT = std::uint64_t{1} << 62;

// An image file and the disk it stands for. A test that changes what the file's data reads as must
// change `disk` to match, or the comparison fails.
struct Fixture {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> disk;  // what the disk reads as
};

// Builds the file and the expected disk in the same loop, so the two cannot drift apart.
Fixture small_image() {
  Fixture f;
  // Fields not set below stay zero, which means no backing file, no encryption and no feature
  // bits. The file ends exactly where B ends, at 5120 + 512 = 5632, so cutting its tail shortens B
  // alone.
  f.file.assign(B_AT + CLUSTER, 0);
  f.disk.assign(DISK, 0);
  const std::uint8_t magic[] = {'Q', 'F', 'I', 0xfb};
  std::copy(std::begin(magic), std::end(magic), f.file.begin());
  put_be(f.file, 4, 3, 4);       // version
  // The cluster size is a power of two: 1 << 9 = 512.
  put_be(f.file, 20, 9, 4);      // cluster_bits
  put_be(f.file, 24, DISK, 8);   // size
  put_be(f.file, 36, 1, 4);      // l1_size
  put_be(f.file, 40, L1_AT, 8);  // l1_table_offset
  put_be(f.file, 96, 4, 4);      // refcount_order
  put_be(f.file, 100, 104, 4);   // header_length
  // Bit 63 is qcow2's flag for a cluster with a reference count of one. It is not part of the
  // offset, so a reader has to mask it off to get 2048.
  put_be(f.file, L1_AT, L2_AT | std::uint64_t{1} << 63, 8);
  for (std::uint64_t i = 0; i < CLUSTER; ++i) {
    // The multipliers and starting values differ, so A (1, 8, 15, ...) and B (5, 18, 31, ...)
    // cannot be mistaken for each other if the reader mixes up clusters.
    f.file[A_AT + i] = f.disk[i] = static_cast<std::uint8_t>(i * 7 + 1);
    f.file[B_AT + i] = f.disk[4 * CLUSTER + i] = static_cast<std::uint8_t>(i * 13 + 5);
    f.disk[3 * CLUSTER + i] = static_cast<std::uint8_t>("compressible "[i % 13]);
  }
  const std::vector<std::uint8_t> packed(f.disk.begin() + 3 * CLUSTER,
                                         f.disk.begin() + 4 * CLUSTER);
  const std::vector<std::uint8_t> bytes = deflated(packed);
  // The L2 entry written below covers a single 512-byte sector. DEFLATED_AT is a multiple of 512,
  // so the limit works out as 512 - 0 = 512 bytes.
  EXPECT_LE(bytes.size(), 512u - DEFLATED_AT % 512);
  std::copy(bytes.begin(), bytes.end(), f.file.begin() + DEFLATED_AT);
  // L2 entries are 8 bytes each, so cluster n has its entry at L2_AT + 8n: +16 is cluster 2, +24
  // cluster 3 and +32 cluster 4. The entry at +8 stays zero, which leaves cluster 1 unallocated.
  put_be(f.file, L2_AT + 0, A_AT | std::uint64_t{1} << 63, 8);
  // Bit 0 is the zero flag of version 3. Naming A as well catches a reader that ignores the flag,
  // as it would return A's bytes where f.disk holds zeros.
  put_be(f.file, L2_AT + 16, A_AT | 1, 8);                      // reads as zeros
  put_be(f.file, L2_AT + 24, COMPRESSED_BIT | DEFLATED_AT, 8);  // one sector: no more than it
  put_be(f.file, L2_AT + 32, B_AT | std::uint64_t{1} << 63, 8);
  return f;
}

// Opens bytes as an image. No pointer to the device is kept here, so this suits tests that need
// not inspect the device afterwards.
Qcow2Opening open_bytes(std::vector<std::uint8_t> bytes) {
  return Qcow2Image::open(std::make_shared<OwnedImage>(std::move(bytes)));
}

class Qcow2ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (!qcow2_read_here()) GTEST_SKIP() << "built without zlib: qcow2 images go to qemu-nbd";
  }
};

TEST_F(Qcow2ImageTest, ReadsEachKindOfClusterAcrossClusterBoundaries) {
  const Fixture f = small_image();
  // Kept in a variable so that its count of writes can be checked at the end.
  auto device = std::make_shared<OwnedImage>(f.file);
  Qcow2Opening opened = Qcow2Image::open(device);
  ASSERT_TRUE(opened.image) << opened.refused << opened.passed_on;
  Qcow2Image& image = *opened.image;
  EXPECT_EQ(image.size(), DISK);
  std::vector<std::uint8_t> all(DISK);
  ASSERT_TRUE(image.read(0, all)) << image.error();
  EXPECT_EQ(all, f.disk);
  // Reads of odd lengths at odd offsets, each crossing clusters of every kind.
  for (std::uint64_t at = 0; at + 700 <= 6 * CLUSTER; at += 97) {
    // 700 bytes is more than a 512-byte cluster, so a read touches two or three of them. The last
    // one starts at 2328 and ends at 3028, inside the unallocated cluster 5.
    std::vector<std::uint8_t> piece(700);
    ASSERT_TRUE(image.read(at, piece)) << at << ": " << image.error();
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), f.disk.begin() + static_cast<long>(at)))
        << at;
  }
  // Two bytes at DISK - 2 end exactly at the disk's end and are read; the same two at DISK - 1 run
  // one byte over and must fail.
  std::vector<std::uint8_t> last(2);
  EXPECT_TRUE(image.read(DISK - 2, last));
  EXPECT_FALSE(image.read(DISK - 1, last));
  EXPECT_EQ(image.error(), PAST_THE_END);
  EXPECT_FALSE(image.write(0, last));
  EXPECT_EQ(device->writes, 0);

  // A size of no whole number of sectors is cut to whole ones, as qemu cuts it.
  std::vector<std::uint8_t> odd = f.file;
  // 32768 - 100 = 32668 bytes hold 63 whole sectors, so the size becomes 63 * 512 = 32256, one
  // sector less than DISK.
  put_be(odd, 24, DISK - 100, 8);
  Qcow2Opening cut = open_bytes(odd);
  ASSERT_TRUE(cut.image) << cut.refused;
  EXPECT_EQ(cut.image->size(), DISK - CLUSTER);
}

TEST_F(Qcow2ImageTest, AFileThatEndsInsideADataClusterReadsZerosPastItsEnd) {
  Fixture f = small_image();
  // Leaves 100 of B's 512 bytes in the file; the other 412 must read as zeros without an error.
  f.file.resize(B_AT + 100);
  std::fill(f.disk.begin() + 4 * CLUSTER + 100, f.disk.begin() + 5 * CLUSTER, 0);
  Qcow2Opening opened = open_bytes(f.file);
  ASSERT_TRUE(opened.image) << opened.refused;
  std::vector<std::uint8_t> all(DISK);
  ASSERT_TRUE(opened.image->read(0, all)) << opened.image->error();
  EXPECT_EQ(all, f.disk);
  // In pieces too, some of which begin past the file's end.
  std::vector<std::uint8_t> pieces(DISK);
  // Within B, the piece at 64 straddles the file's end at byte 100, and those from 128 on lie
  // wholly past it.
  for (std::uint64_t at = 0; at < DISK; at += 64)
    ASSERT_TRUE(opened.image->read(at, std::span(pieces).subspan(at, 64)))
        << at << ": " << opened.image->error();
  EXPECT_EQ(pieces, f.disk);
}

TEST_F(Qcow2ImageTest, DamagedImagesAreRefusedAndFeaturesReadOnlyByQemuArePassedOn) {
  // REFUSED and PASSED_ON both leave no image and differ in which reason is filled in. READ_FAILS
  // opens normally and fails only when the bad cluster is read.
  enum Outcome { REFUSED, PASSED_ON, READ_FAILS };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Outcome outcome;
    const char* reason;
  };
  // Makes a damage function that overwrites one header or table field. It captures by value
  // because it runs long after the arguments are gone.
  auto field = [](std::size_t at, std::uint64_t value, int size) {
    return [=](std::vector<std::uint8_t>& b) { put_be(b, at, value, size); };
  };
  // Some cases turn on exact numbers. One L1 entry maps 64 * 512 = 32768 bytes, so a disk of DISK
  // + 1 needs a second. A table of 1000 entries at 1024 would end at 9024, past the file's 5632.
  // The alignment cases also raise cluster_bits to 10, because 2048 + 512 = 2560 is a multiple of
  // 512 but not of 1024.
  const std::vector<Case> cases = {
      {"cut short", [](auto& b) { b.resize(71); }, REFUSED, "the qcow2 header is cut short"},
      {"v3 cut short", [](auto& b) { b.resize(100); }, REFUSED, "the qcow2 header is cut short"},
      {"clusters of 256 bytes", field(20, 8, 4), REFUSED,
       "the qcow2 header gives a cluster size out of range"},
      {"clusters of 4 MiB", field(20, 22, 4), REFUSED,
       "the qcow2 header gives a cluster size out of range"},
      {"header length 100", field(100, 100, 4), REFUSED,
       "the qcow2 header gives a header length out of range"},
      {"header longer than a cluster", field(100, 520, 4), REFUSED,
       "the qcow2 header gives a header length out of range"},
      {"L1 table off a cluster", field(40, L1_AT + 8, 8), REFUSED,
       "the qcow2 L1 table is not aligned to a cluster"},
      {"L1 table past the end", field(40, 1 << 20, 8), REFUSED,
       "the qcow2 L1 table lies past the end of the file"},
      {"L1 table running past the end", field(36, 1000, 4), REFUSED,
       "the qcow2 L1 table lies past the end of the file"},
      {"L1 table too short for the disk", field(24, DISK + 1, 8), REFUSED,
       "the qcow2 L1 table is smaller than the disk"},
      {"L1 table beyond qemu's limit", field(36, (1 << 22) + 1, 4), REFUSED,
       "the qcow2 L1 table is too large"},
      {"L2 table off a cluster of 1 KiB",
       [](auto& b) { put_be(b, 20, 10, 4), put_be(b, L1_AT, L2_AT + 512, 8); }, REFUSED,
       "a qcow2 L2 table is not aligned to a cluster"},
      {"L2 table past the end", field(L1_AT, 1 << 20, 8), REFUSED,
       "a qcow2 L2 table lies past the end of the file"},
      {"L2 table running past the end", field(L1_AT, B_AT + CLUSTER, 8), REFUSED,
       "a qcow2 L2 table lies past the end of the file"},
      {"data cluster off a cluster of 1 KiB",
       [](auto& b) { put_be(b, 20, 10, 4), put_be(b, L2_AT, A_AT + 512, 8); }, READ_FAILS,
       "a qcow2 data cluster is not aligned"},
      {"data cluster past the end", field(L2_AT, 1 << 20, 8), READ_FAILS,
       "a qcow2 data cluster lies past the end of the file"},
      {"compressed past the end", field(L2_AT + 24, COMPRESSED_BIT | 1 << 20, 8), READ_FAILS,
       "a compressed qcow2 cluster lies past the end of the file"},
      {"compressed bytes that are no deflate", field(L2_AT + 24, COMPRESSED_BIT | A_AT, 8),
       READ_FAILS, "a compressed qcow2 cluster does not inflate to a cluster"},
      {"compressed bytes of half a cluster",
       [](auto& b) {
         // A complete deflate stream that ends after 256 bytes, so the failure comes from the
         // short result and not from bad data. Remains of the longer stream behind it do not
         // matter, as inflating stops at the stream's end.
         const std::vector<std::uint8_t> half = deflated(std::vector<std::uint8_t>(256, 'x'));
         std::copy(half.begin(), half.end(), b.begin() + DEFLATED_AT);
       },
       READ_FAILS, "a compressed qcow2 cluster does not inflate to a cluster"},
      {"a zero cluster in version 2", field(4, 2, 4), READ_FAILS,
       "a qcow2 version 2 image marks a cluster as zeros"},
      {"version 4", field(4, 4, 4), PASSED_ON, "a qcow2 version read by qemu only"},
      {"dirty", field(72, 1, 8), PASSED_ON, "the image is marked dirty"},
      {"corrupt", field(72, 2, 8), PASSED_ON, "the image is marked corrupt"},
      {"external data file", field(72, 4, 8), PASSED_ON,
       "the image keeps its data in an external data file"},
      {"zstd", [](auto& b) { put_be(b, 72, 8, 8), put_be(b, 100, 112, 4), b[104] = 1; }, PASSED_ON,
       "the image is compressed otherwise than with deflate"},
      {"extended L2 entries", field(72, 16, 8), PASSED_ON, "the image has extended L2 entries"},
      {"an unknown incompatible feature", field(72, 32, 8), PASSED_ON,
       "the image has an incompatible feature not read here"},
      {"backing file", [](auto& b) { put_be(b, 8, 200, 8), put_be(b, 16, 4, 4); }, PASSED_ON,
       "the image has a backing file"},
      {"encrypted", field(32, 2, 4), PASSED_ON, "the image is encrypted"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no damage carries over to the next.
    std::vector<std::uint8_t> bytes = small_image().file;
    c.damage(bytes);
    Qcow2Opening opened = open_bytes(bytes);
    if (c.outcome == READ_FAILS) {
      ASSERT_TRUE(opened.image) << c.what << ": " << opened.refused << opened.passed_on;
      // Reading the whole disk makes sure the damaged cluster is reached, whichever it is.
      std::vector<std::uint8_t> all(DISK);
      EXPECT_FALSE(opened.image->read(0, all)) << c.what;
      EXPECT_EQ(opened.image->error(), c.reason) << c.what;
      continue;
    }
    EXPECT_FALSE(opened.image) << c.what;
    EXPECT_EQ(c.outcome == REFUSED ? opened.refused : opened.passed_on, c.reason) << c.what;
    // The other reason must stay empty, so a caller can tell the two outcomes apart by which
    // string is set.
    EXPECT_EQ(c.outcome == REFUSED ? opened.passed_on : opened.refused, "") << c.what;
  }
}

// Images qemu-img makes, read here and by qemu-img convert -O raw: every byte the same.
class QemuImagesTest : public Qcow2ImageTest {
 protected:
  void SetUp() override {
    Qcow2ImageTest::SetUp();
    // GTEST_SKIP returns only from the function it stands in, so a skip in the base SetUp has to
    // be checked for here.
    if (IsSkipped()) return;
    if (std::system("qemu-img --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-img";
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "attrbyte-qcow2-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and dir_ is then still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static std::vector<std::uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Runs the command through the shell and expects exit status 0. Only standard output is dropped,
  // so a tool's error messages still show in the test log.
  void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
  }

  fs::path dir_;
};

TEST_F(QemuImagesTest, ReadsEveryByteAsQemuDoes) {
  // 3 MiB and 1.5 KiB: runs of text that compress, noise that does not, and zeros (left
  // unallocated), in pieces that straddle clusters of every size below.
  const std::uint64_t size = (std::uint64_t{3} << 20) + 1536;
  std::vector<std::uint8_t> raw(size);
  // A fixed seed gives the same disk on every run.
  std::uint32_t noise = 12345;
  for (std::uint64_t i = 0; i < size; ++i) {
    // Text, noise and zeros take turns every 200000 bytes. That is no multiple of 512, so a change
    // of region falls inside a cluster.
    const std::uint64_t region = (i / 200000) % 3;
    noise = noise * 1103515245 + 12345;
    // The noise is taken from bits 16 to 23, because the low bits of such a generator repeat after
    // short periods and could compress.
    raw[i] = region == 0   ? static_cast<std::uint8_t>("DIRECTORY ENTRY "[i % 16])
             : region == 1 ? static_cast<std::uint8_t>(noise >> 16)
                           : 0;
  }
  const fs::path source = dir_ / "disk.raw";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before qemu-img reads it.
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(size));
  struct Variant {
    const char* name;
    const char* options;
    const char* then = "";  // qemu-io commands on the image made
  };
  // compat=0.10 makes version 2 images and compat=1.1 version 3; -c compresses the clusters.
  const std::vector<Variant> variants = {
      {"v3", "-o compat=1.1"},
      {"v3-compressed", "-c -o compat=1.1"},
      {"v2", "-o compat=0.10"},
      {"v2-compressed", "-c -o compat=0.10"},
      {"512-byte-clusters-compressed", "-c -o cluster_size=512"},
      {"2-MiB-clusters-compressed", "-c -o cluster_size=2M"},
      // Clusters that hold data marked as zeros (their data stays in the file), and unmapped.
      {"zero-clusters", "-o compat=1.1", "-c 'write -z 0 64k' -c 'write -z -u 1M 192k'"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path image = dir_ / (std::string(v.name) + ".qcow2");
    const fs::path back = dir_ / (std::string(v.name) + ".raw");
    run("qemu-img convert -f raw -O qcow2 " + std::string(v.options) + " " + source.string() + " " +
        image.string());
    // Has to come before the conversion back to raw, so that the expected bytes include what
    // qemu-io changed.
    if (*v.then != '\0') run("qemu-io -f qcow2 " + std::string(v.then) + " " + image.string());
    run("qemu-img convert -f qcow2 -O raw " + image.string() + " " + back.string());
    // The reference is qemu's reading of the finished image, not `raw`, which no longer matches
    // once qemu-io has zeroed parts of it.
    const std::vector<std::uint8_t> expected = contents(back);
    auto file = std::make_shared<FileImage>(image.string(), FileImage::Access::READ);
    ASSERT_TRUE(file->is_open()) << file->error();
    Qcow2Opening opened = Qcow2Image::open(file);
    ASSERT_TRUE(opened.image) << opened.refused << opened.passed_on;
    // Fatal, because the comparisons below need both buffers to be the same length.
    ASSERT_EQ(opened.image->size(), expected.size());
    std::vector<std::uint8_t> got(expected.size());
    // In reads of 4 KiB and 1.5 KiB, as a file system reads, that fall across clusters.
    for (std::uint64_t at = 0; at < got.size();) {
      // The minimum cuts the last read to the bytes left, as subspan must not reach past the end
      // of got.
      const std::uint64_t n = std::min<std::uint64_t>(at % 3 == 0 ? 4096 : 1536, got.size() - at);
      ASSERT_TRUE(opened.image->read(at, std::span(got).subspan(at, n)))
          << at << ": " << opened.image->error();
      at += n;
    }
    EXPECT_TRUE(got == expected);
    // Sector by sector out of order, back and forth across clusters held and dropped.
    const std::uint64_t count = got.size() / 512;
    for (std::uint64_t k = 0; k < count; ++k) {
      // There are 3147264 / 512 = 6147 sectors, and 7919 is a prime that does not divide that
      // count, so k * 7919 % count visits each sector exactly once: 0, 1772, 3544, 5316, 941 and
      // so on. A new size must keep the count free of the factor 7919.
      const std::uint64_t at = (k * 7919 % count) * 512;
      ASSERT_TRUE(opened.image->read(at, std::span(got).subspan(at, 512))) << at;
    }
    EXPECT_TRUE(got == expected);
    // Shows that the qemu-io step took effect: the source begins with the 'D' of the text, and the
    // first 64 KiB were then written as zeros.
    if (std::string(v.name) == "zero-clusters") {
      EXPECT_NE(raw[0], 0);  // the data written before is not what is read
      EXPECT_EQ(expected[0], 0);
    }
  }
}

}  // namespace
}  // namespace attrbyte::storage
