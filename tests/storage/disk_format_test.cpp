/*
 * Checks that a disk image's format is told from its bytes, and that a chain of images becomes the
 * right option string for QEMU. The first part writes small files, zero but for a signature at a
 * chosen offset, and has them recognised. The second needs no files, as image_options only builds
 * text from the paths and formats in the chain.
 */
#include "storage/device/disk_format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/device/qemu_nbd.hpp"

namespace attrbyte::storage {
namespace {

namespace fs = std::filesystem;

class DiskFormatTest : public ::testing::Test {
 protected:
  DiskFormatTest() {
    std::string pattern = (fs::temp_directory_path() / "attrbyte-disk-format-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~DiskFormatTest() override { fs::remove_all(dir_); }

  // A file of `size` zero bytes with `bytes` at `offset`; its path.
  std::string file(const std::string& name, std::size_t size, std::size_t offset,
                   const std::vector<std::uint8_t>& bytes) {
    // The vector starts as zeros, so the signature is the file's sole content. offset plus the
    // number of bytes must not exceed size, or the copy runs past the buffer; the last footer
    // fits, as 3584 + 64 is below 4096.
    std::vector<std::uint8_t> content(size);
    std::memcpy(content.data() + offset, bytes.data(), bytes.size());
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
  }

  fs::path dir_;
};

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// A VHD footer of the disk type `type` (2 fixed, 3 dynamic), big-endian at 60.
std::vector<std::uint8_t> vhd_footer(std::uint8_t type) {
  // The resize fills with zeros, so bytes 60 to 62 are 0 and byte 63 alone carries the type: 00 00
  // 00 02 reads as 2 in big-endian order.
  std::vector<std::uint8_t> footer = bytes("conectix");
  footer.resize(64);
  footer[63] = type;
  return footer;
}

TEST_F(DiskFormatTest, EachFormatIsKnownByItsContentWhateverItsName) {
  struct Case {
    const char* what;
    std::size_t size, offset;
    std::vector<std::uint8_t> bytes;
    DiskFormat expected;
  };
  // Position matters as much as the signature. A fixed footer counts at 4096 - 512 = 3584 but not
  // at 3072, and the VDI signature counts at 40h but not at 44h. Whatever matches nothing is RAW,
  // and so is a file that cannot be opened.
  const std::vector<Case> cases = {
      {"qcow2 magic", 4096, 0, {'Q', 'F', 'I', 0xFB, 0, 0, 0, 3}, DiskFormat::QCOW2},
      {"sparse VMDK", 4096, 0, bytes("KDMV"), DiskFormat::VMDK},
      {"VMDK descriptor", 4096, 0, bytes("# Disk DescriptorFile\nversion=1\n"), DiskFormat::VMDK},
      {"VDI signature at 40h", 4096, 0x40, {0x7F, 0x10, 0xDA, 0xBE}, DiskFormat::VDI},
      {"dynamic VHD, footer copy first", 4096, 0, vhd_footer(3), DiskFormat::VPC},
      {"VHDX", 4096, 0, bytes("vhdxfile"), DiskFormat::VHDX},
      {"fixed VHD, footer last", 4096, 4096 - 512, vhd_footer(2), DiskFormat::FIXED_VHD},
      {"a FAT boot sector", 4096, 0, {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S'}, DiskFormat::RAW},
      {"the VDI signature elsewhere", 4096, 0x44, {0x7F, 0x10, 0xDA, 0xBE}, DiskFormat::RAW},
      {"a footer not at the end", 4096, 4096 - 1024, vhd_footer(2), DiskFormat::RAW},
      {"a file shorter than a footer", 100, 0, bytes("conectiy"), DiskFormat::RAW},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Named as another format would be: the name never counts.
    const std::string path = file("disk" + std::to_string(i) + ".qcow2", c.size, c.offset, c.bytes);
    EXPECT_EQ(recognise_disk_format(path), c.expected) << c.what;
  }
  EXPECT_EQ(recognise_disk_format((dir_ / "missing").string()), DiskFormat::RAW);
}

// Images are listed from the top one down, and each step down puts one more "backing." before the
// keys, so the third image has it twice. A comma ends an option in QEMU's syntax and is doubled to
// stand for itself. The flags {true, false} add nothing at the end, while {false, true} add
// read-only=on and force-share=on.
TEST(QemuNbdOptions, NameEveryImageOfTheChainAndEscapeCommas) {
  DiskChain chain;
  chain.images = {{"/vm/a,b.qcow2", DiskFormat::QCOW2},
                  {"/vm/base.vmdk", DiskFormat::VMDK},
                  {"/vm/raw.img", DiskFormat::RAW}};
  EXPECT_EQ(QemuNbd::image_options(chain, {true, false}),
            "driver=qcow2,file.driver=file,file.filename=/vm/a,,b.qcow2,"
            "backing.driver=vmdk,backing.file.driver=file,backing.file.filename=/vm/base.vmdk,"
            "backing.backing.driver=raw,backing.backing.file.driver=file,"
            "backing.backing.file.filename=/vm/raw.img");
  chain.images.resize(1);
  EXPECT_EQ(QemuNbd::image_options(chain, {false, true}),
            "driver=qcow2,file.driver=file,file.filename=/vm/a,,b.qcow2,read-only=on,"
            "force-share=on");
}

}  // namespace
}  // namespace attrbyte::storage
