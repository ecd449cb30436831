#include "storage/host/native_stores.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "program/dos_path.hpp"
#include "storage/host/host_directory.hpp"
#include "support/file_id.hpp"

namespace attrbyte::storage {
namespace {

using Kind = FileSystem::Kind;
using attrbyte::testing::FileId;
using attrbyte::testing::id_of;

// Lines as a kernel writes them: an ext4 root, ntfs-3g on an image whose name has a blank (octal
// escape), exfat-fuse and ntfs-3g on loop devices (no subtype), and FUSE drivers with subtypes.
constexpr char MOUNTINFO[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "46 22 0:41 / /mnt/n rw,relatime - fuse /tmp/my\\040disk.img rw,user_id=0\n"
    "47 22 7:0 / /mnt/e rw,nosuid master:3 propagate_from:2 - fuseblk /dev/loop0 rw,blksize=4096\n"
    "48 22 0:50 / /mnt/s rw - fuse.sshfs host:/srv rw\n"
    "49 22 0:51 / /mnt/x rw - fuseblk.exfat /dev/sdb1 rw\n"
    "50 22 0:52 / /mnt/w rw - fuseblk.ntfs-3g /dev/sdb2 rw\n"
    "51 22 0:53 / /mnt/v rw - vfat /dev/sdc1 rw,fmask=0022\n"
    "55 22 0:60 / /mnt/c rw - cifs //server/share rw,vers=3.0\n"
    "56 22 0:61 / /mnt/d rw - smb3 //server/docs rw,vers=3.1.1\n";

TEST(NativeStores, FindsTheMountOfADeviceAndUndoesItsEscapes) {
  const auto image = find_mount(makedev(0, 41), MOUNTINFO);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type, "fuse");
  EXPECT_EQ(image->source, "/tmp/my disk.img");
  // Optional fields of any number stand before the "-".
  const auto loop = find_mount(makedev(7, 0), MOUNTINFO);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->type, "fuseblk");
  EXPECT_EQ(loop->source, "/dev/loop0");
  EXPECT_FALSE(find_mount(makedev(0, 4), MOUNTINFO));  // "0:4" is no prefix match of "0:41"
  EXPECT_FALSE(find_mount(makedev(8, 1), "22 1 8:1 / / rw\n"));  // a line cut short
}

TEST(MountTable, KeepsEveryWholeLineWithItsMountPointAndListsThoseNamingAPath) {
  const MountTable table = MountTable::parse(std::string(MOUNTINFO) +
                                             "52 22 0:54 / /mnt/a\\134b\\012c rw - tmpfs tmpfs rw\n"
                                             "53 22 x:1 / /mnt/bad rw - ext4 /dev/sdd1 rw\n"
                                             "54 22 8:2 / /mnt/cut rw - ext4");
  ASSERT_EQ(table.size(), 10u);  // the 9 lines above and the tmpfs; the last two are no mounts
  EXPECT_EQ(table.at(0).mount_point, "/");
  EXPECT_EQ(table.at(0).device, makedev(8, 1));
  EXPECT_EQ(table.at(9).mount_point, "/mnt/a\\b\nc");
  std::vector<std::string> sources;  // an SMB share's //server/share is no path
  for (const Mount& mount : table.with_path_sources())
    sources.push_back(mount.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"/dev/sda1", "/tmp/my disk.img", "/dev/loop0",
                                               "/dev/sdb1", "/dev/sdb2", "/dev/sdc1"}));
  EXPECT_EQ(MountTable::parse("").size(), 0u);
}

TEST(NativeStores, IdentifiesTheFileSystemByItsTypeAndForFuseByItsMount) {
  constexpr std::uint64_t FUSE = 0x65735546;
  struct Case {
    std::uint64_t f_type;
    dev_t dev;
    bool answers_ntfs_attrib;
    std::string oem_name;
    Kind kind;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0xEF53, makedev(8, 1), false, "", Kind::OTHER, "ext4"},
      {0x4d44, makedev(0, 53), false, "", Kind::FAT, "vfat"},
      {0x4d44, makedev(9, 9), false, "", Kind::FAT, "vfat"},  // no line: still FAT
      {0x2011BAB0, makedev(9, 9), false, "", Kind::UNREACHABLE, "exFAT"},
      {0x7366746e, makedev(9, 9), false, "", Kind::NTFS, "ntfs3"},
      {0x5346544e, makedev(9, 9), false, "", Kind::NTFS, "ntfs"},
      {0xFF534D42, makedev(0, 60), false, "", Kind::CIFS, "cifs"},
      {0xFE534D42, makedev(0, 61), false, "", Kind::CIFS, "smb3"},
      // FUSE without a subtype: the volume itself tells.
      {FUSE, makedev(0, 41), true, "", Kind::NTFS, "ntfs-3g"},
      {FUSE, makedev(7, 0), false, "EXFAT   ", Kind::UNREACHABLE, "exFAT (FUSE)"},
      {FUSE, makedev(7, 0), false, "NTFS    ", Kind::OTHER, "fuseblk"},  // no attrib: no store
      {FUSE, makedev(7, 0), false, "", Kind::OTHER, "fuseblk"},
      // A subtype decides, whatever the file answers.
      {FUSE, makedev(0, 50), true, "", Kind::OTHER, "fuse.sshfs"},
      {FUSE, makedev(0, 51), false, "", Kind::UNREACHABLE, "exFAT (FUSE)"},
      {FUSE, makedev(0, 52), false, "", Kind::NTFS, "ntfs-3g"},
  };
  for (const Case& c : cases) {
    const FileSystem fs = identify_file_system(c.f_type, find_mount(c.dev, MOUNTINFO),
                                               c.answers_ntfs_attrib, c.oem_name);
    EXPECT_EQ(fs.kind, c.kind) << std::hex << c.f_type << " " << major(c.dev) << ":"
                               << minor(c.dev);
    EXPECT_EQ(fs.name, c.name) << std::hex << c.f_type;
  }
  // Only a disk of the kernel's own is local: a file opened there asks no server or daemon.
  for (const auto& [f_type, local] :
       std::vector<std::pair<std::uint64_t, bool>>{{0xEF53, true},
                                                   {0x01021994, true},
                                                   {0x58465342, true},
                                                   {0x6969, false} /* NFS */,
                                                   {FUSE, false},
                                                   {0xFF534D42, false},
                                                   {0x4d44, false}})
    EXPECT_EQ(identify_file_system(f_type, std::nullopt, false, "").local, local)
        << std::hex << f_type;
}

TEST(NativeStores, ChoosesTheStoreTheUserAskedFor) {
  const FileSystem ntfs{Kind::NTFS, "ntfs-3g"};
  const FileSystem fat{Kind::FAT, "vfat"};
  const FileSystem exfat{Kind::UNREACHABLE, "exFAT"};
  const FileSystem ext4{Kind::OTHER, "ext4"};
  const FileSystem cifs{Kind::CIFS, "cifs"};
  struct Case {
    const FileSystem* fs;
    AttributesIn wanted;
    Kind kind;
    bool refused;
  };
  const std::vector<Case> cases = {
      {&ntfs, AttributesIn::AUTO, Kind::NTFS, false},
      {&ntfs, AttributesIn::NATIVE, Kind::NTFS, false},
      {&ntfs, AttributesIn::SAMBA, Kind::OTHER, false},
      {&fat, AttributesIn::AUTO, Kind::FAT, false},
      {&fat, AttributesIn::SAMBA, Kind::OTHER, false},
      {&exfat, AttributesIn::AUTO, Kind::UNREACHABLE, true},
      {&exfat, AttributesIn::NATIVE, Kind::UNREACHABLE, true},
      {&exfat, AttributesIn::SAMBA, Kind::OTHER, false},
      {&ext4, AttributesIn::AUTO, Kind::OTHER, false},
      {&ext4, AttributesIn::NATIVE, Kind::OTHER, true},
      {&cifs, AttributesIn::AUTO, Kind::CIFS, false},
      {&cifs, AttributesIn::NATIVE, Kind::CIFS, false},
      {&cifs, AttributesIn::SAMBA, Kind::OTHER, true},  // the server keeps it to itself
  };
  for (const Case& c : cases) {
    const StoreChoice choice = choose_store(*c.fs, c.wanted);
    const std::string what = c.fs->name + " " + std::to_string(static_cast<int>(c.wanted));
    EXPECT_EQ(choice.refused.failed(), c.refused) << what;
    if (!c.refused) {
      EXPECT_EQ(choice.kind, c.kind) << what;
    }
  }
  EXPECT_EQ(choose_store(exfat, AttributesIn::AUTO).refused.reason,
            "the attributes of an exFAT volume cannot be reached while it is mounted; unmount it "
            "and map its device or image as a drive instead (--drive E=/dev/sdX1)");
  EXPECT_EQ(choose_store(ext4, AttributesIn::NATIVE).refused.reason,
            "this file system (ext4) keeps no attributes of its own (--attributes-in=native); its "
            "files keep the Samba record (--attributes-in=samba)");
}

TEST(NativeStores, MapsNtfsAndFatValuesToTheByteAndBack) {
  struct Shown {
    std::uint32_t stored;
    bool directory;
    std::uint16_t ntfs, fat;
  };
  for (const Shown& c : std::vector<Shown>{
           {0x00000080, false, 0x00, 0x00},  // NORMAL is none
           {0x00000020, false, 0x20, 0x20},
           {0x00002027, false, 0x27, 0x27},  // not content indexed is not shown
           {0x00000030, true, 0x30, 0x30},
           {0x00000000, true, 0x10, 0x10},   // a directory has 10h whatever is stored
           {0x00000010, false, 0x00, 0x00},  // ... and a file never has it
           {0x000000C8, false, 0x00, 0x08},  // FAT shows its volume label bit
       }) {
    EXPECT_EQ(ntfs_shown(c.stored, c.directory), c.ntfs) << std::hex << c.stored;
    EXPECT_EQ(fat_shown(c.stored, c.directory), c.fat) << std::hex << c.stored;
  }
  struct Stored {
    std::uint32_t before;
    std::uint16_t attributes;
    bool directory;
    std::uint32_t ntfs, fat;
  };
  for (const Stored& c : std::vector<Stored>{
           {0x00000020, 0x00, false, 0x00000080, 0x00},  // cleared: NORMAL, as ntfs-3g stores it
           {0x00000080, 0x21, false, 0x00000021, 0xA1},  // NORMAL goes; FAT's 80h is kept
           {0x00002020, 0x00, false, 0x00002000, 0x00},  // kept bits need no NORMAL
           {0x00002A27, 0x02, false, 0x00002A02, 0x02},
           {0x00000030, 0x00, true, 0x00000010, 0x10},
           {0x00000010, 0x27, false, 0x00000027, 0x27},  // a stored 10h on a file is not kept
           {0x000000E1, 0x04, false, 0x00000044, 0xC4},  // 40h kept; FAT keeps 80h too
       }) {
    EXPECT_EQ(ntfs_stored(c.before, c.attributes, c.directory), c.ntfs) << std::hex << c.before;
    EXPECT_EQ(fat_stored(c.before, c.attributes, c.directory), c.fat) << std::hex << c.before;
  }
}

// A file system's own attributes kept in memory by file, failing as a driver makes them fail.
class FakeNative : public NativeStore {
 public:
  std::map<FileId, std::uint32_t> values;
  int read_error = 0;
  int write_error = 0;
  std::vector<FileId> written;

  int read(int fd, std::uint32_t& attributes) override {
    if (read_error != 0) return read_error;
    const auto v = values.find(id_of(fd));
    if (v == values.end()) return ENODATA;
    attributes = v->second;
    return 0;
  }
  int write(int fd, std::uint32_t attributes) override {
    written.push_back(id_of(fd));
    if (write_error != 0) return write_error;
    values[id_of(fd)] = attributes;
    return 0;
  }
};

// A Samba record that must stay untouched: every call is counted.
class CountingSamba : public AttributeStore {
 public:
  int calls = 0;
  Read read(int /*fd*/) override {
    ++calls;
    return {ENODATA, {}};
  }
  int write(int /*fd*/, std::span<const std::uint8_t> /*blob*/) override {
    ++calls;
    return 0;
  }
};

// Files below the directory `mnt` lie on the file system `inside`; every other on ext4. The
// probe is asked about the descriptor the walk ended on, so a probe of the wrong file shows.
class FakeProbe : public FileSystemProbe {
 public:
  FileSystem inside;
  std::vector<FileId> mounted;
  FileSystem identify(int fd) override {
    const FileId id = id_of(fd);
    for (const FileId& m : mounted)
      if (m == id) return inside;
    return {Kind::OTHER, "ext4"};
  }
};

class MountedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/attrbyte-mounted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tree_ = pattern;
    std::filesystem::create_directories(tree_ + "/mnt/dir");
    std::ofstream(tree_ + "/mnt/f.txt") << "x";
    std::ofstream(tree_ + "/mnt/.dot") << "x";
    std::ofstream(tree_ + "/plain.txt") << "x";
    ASSERT_EQ(::symlink("mnt/f.txt", (tree_ + "/link").c_str()), 0);
    for (const char* below : {"/mnt/dir", "/mnt/f.txt", "/mnt/.dot"})
      probe_.mounted.push_back(id_of(tree_ + below));
  }
  void TearDown() override { std::filesystem::remove_all(tree_); }

  std::unique_ptr<HostDirectory> drive(Kind kind, AttributesIn wanted = AttributesIn::AUTO) {
    probe_.inside = {kind, kind == Kind::UNREACHABLE ? "exFAT" : "test"};
    return HostDirectory::mapped('X', tree_, HostStores{&samba_, &ntfs_, &fat_, &probe_, wanted});
  }
  std::uint32_t& value(FakeNative& store, const std::string& below) {
    return store.values[id_of(tree_ + below)];
  }
  static DosPath at(std::string_view rest) {
    return program::parse_dos_path(rest, {}, false, Spelling::AS_TYPED);
  }

  std::string tree_;
  CountingSamba samba_;
  FakeNative ntfs_, fat_;
  FakeProbe probe_;
};

TEST_F(MountedVolumeTest, NtfsFilesUseTheirOwnAttributesAndNeverTheSambaRecord) {
  auto x = drive(Kind::NTFS);
  value(ntfs_, "/mnt/f.txt") = 0x00002001;
  value(ntfs_, "/mnt/dir") = 0x00000030;
  value(ntfs_, "/mnt/.dot") = 0x00000080;
  EXPECT_EQ(x->get(at("\\MNT\\F.TXT")).attributes, 0x01);
  EXPECT_EQ(x->get(at("\\LINK")).attributes, 0x01);  // the link's target is the file
  EXPECT_EQ(x->get(at("\\MNT\\DIR")).attributes, 0x30);
  EXPECT_EQ(x->get(at("\\MNT\\.DOT")).attributes, 0x00);  // no "hide dot files" here

  ASSERT_FALSE(x->set(at("\\MNT\\F.TXT"), 0x26).failed());
  EXPECT_EQ(value(ntfs_, "/mnt/f.txt"), 0x00002026u);
  ASSERT_FALSE(x->set(at("\\MNT\\DIR"), 0x00).failed());
  EXPECT_EQ(value(ntfs_, "/mnt/dir"), 0x00000010u);
  EXPECT_EQ(samba_.calls, 0);
  EXPECT_TRUE(fat_.values.empty() && fat_.written.empty());
  EXPECT_EQ(x->attributes_in(at("\\MNT\\F.TXT")), "ntfs (system.ntfs_attrib)");
  EXPECT_EQ(x->attributes_in(at("\\PLAIN.TXT")), "samba (user.DOSATTRIB)");
  EXPECT_EQ(x->attributes_in(at("\\NONE")), "none: no such file");

  // Files beside the mount keep the Samba record.
  EXPECT_FALSE(x->set(at("\\PLAIN.TXT"), 0x01).failed());
  EXPECT_EQ(samba_.calls, 2);  // read, then write

  // A set that leaves the stored value as it is writes nothing: NORMAL stays, the byte shown 00.
  ntfs_.written.clear();
  for (const std::uint16_t attributes : {0x00, 0x00}) {
    ASSERT_FALSE(x->set(at("\\MNT\\.DOT"), attributes).failed());
    ASSERT_FALSE(x->set(at("\\MNT\\F.TXT"), 0x26).failed());
  }
  EXPECT_TRUE(ntfs_.written.empty());
  EXPECT_EQ(value(ntfs_, "/mnt/.dot"), 0x00000080u);
}

TEST_F(MountedVolumeTest, NativeFailuresNameTheStoreAndWriteNothing) {
  auto x = drive(Kind::NTFS);
  ntfs_.read_error = ENOTSUP;  // the old read-only kernel driver has no such attribute
  EXPECT_EQ(x->get(at("\\MNT\\F.TXT")).status.reason,
            "this NTFS driver offers no system.ntfs_attrib");
  EXPECT_EQ(x->set(at("\\MNT\\F.TXT"), 0x01).reason,
            "this NTFS driver offers no system.ntfs_attrib");
  EXPECT_TRUE(ntfs_.written.empty());
  ntfs_.read_error = 0;
  value(ntfs_, "/mnt/f.txt") = 0x20;
  ntfs_.write_error = EACCES;
  const Status denied = x->set(at("\\MNT\\F.TXT"), 0x01);
  EXPECT_EQ(denied.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(denied.reason, "permission denied (system.ntfs_attrib)");
  EXPECT_EQ(value(ntfs_, "/mnt/f.txt"), 0x20u);

  auto v = drive(Kind::FAT);
  value(fat_, "/mnt/f.txt") = 0x20;
  EXPECT_EQ(v->get(at("\\MNT\\F.TXT")).attributes, 0x20);
  ASSERT_FALSE(v->set(at("\\MNT\\F.TXT"), 0x03).failed());
  EXPECT_EQ(value(fat_, "/mnt/f.txt"), 0x03u);
  fat_.write_error = EPERM;
  EXPECT_EQ(v->set(at("\\MNT\\F.TXT"), 0x07).reason,
            "permission denied: the system attribute (04) changes here only with "
            "CAP_LINUX_IMMUTABLE, and the other attributes only for the file's owner "
            "(FAT_IOCTL_SET_ATTRIBUTES)");
  EXPECT_EQ(v->set(at("\\MNT\\F.TXT"), 0x01).reason,
            "permission denied: only the file's owner changes its attributes "
            "(FAT_IOCTL_SET_ATTRIBUTES)");
  fat_.read_error = EIO;
  EXPECT_EQ(v->get(at("\\MNT\\F.TXT")).status.reason,
            "input/output error (FAT_IOCTL_GET_ATTRIBUTES)");
  EXPECT_EQ(v->attributes_in(at("\\MNT\\DIR")), "fat (FAT_IOCTL_GET_ATTRIBUTES)");
  EXPECT_EQ(samba_.calls, 0);
}

TEST_F(MountedVolumeTest, UnreachableAndForcedStores) {
  auto e = drive(Kind::UNREACHABLE);
  const std::string reason =
      "the attributes of an exFAT volume cannot be reached while it is mounted; unmount it and "
      "map its device or image as a drive instead (--drive E=/dev/sdX1)";
  for (const char* path : {"\\MNT\\F.TXT", "\\MNT\\DIR"}) {
    const AttributeResult got = e->get(at(path));
    EXPECT_EQ(got.status.code, DOS_ACCESS_DENIED) << path;
    EXPECT_EQ(got.status.reason, reason) << path;
    EXPECT_EQ(e->set(at(path), 0x01).reason, reason) << path;
  }
  EXPECT_EQ(e->attributes_in(at("\\MNT\\F.TXT")), "none: " + reason);
  EXPECT_EQ(samba_.calls, 0);

  // samba: the record even on NTFS, as a Samba share exported from an NTFS disk keeps it.
  auto s = drive(Kind::NTFS, AttributesIn::SAMBA);
  EXPECT_FALSE(s->set(at("\\MNT\\F.TXT"), 0x02).failed());
  EXPECT_EQ(samba_.calls, 2);
  EXPECT_TRUE(ntfs_.written.empty());
  EXPECT_EQ(s->attributes_in(at("\\MNT\\F.TXT")), "samba (user.DOSATTRIB)");

  // native: a file system with no store of its own fails; the mounted one still works.
  auto n = drive(Kind::NTFS, AttributesIn::NATIVE);
  EXPECT_TRUE(n->get(at("\\PLAIN.TXT")).status.failed());
  EXPECT_TRUE(n->set(at("\\PLAIN.TXT"), 0x01).failed());
  EXPECT_EQ(samba_.calls, 2);
  value(ntfs_, "/mnt/f.txt") = 0x21;
  EXPECT_EQ(n->get(at("\\MNT\\F.TXT")).attributes, 0x21);
}

// The kernel's stores on a file of this machine's own file system, which has neither: each call
// reaches the file (no EBADF, as an ioctl on an O_PATH descriptor would give) and is refused.
TEST(NativeStores, KernelStoresReachTheFileTheDescriptorHolds) {
  char pattern[] = "/tmp/attrbyte-kernel-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/f";
  std::ofstream(file) << "x";
  const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t value = 0x12345678;
  FatIoctlStore fat;
  EXPECT_EQ(fat.read(fd, value), ENOTTY);
  EXPECT_EQ(fat.write(fd, 0x21), ENOTTY);
  EXPECT_EQ(value, 0x12345678u);
  const int ntfs = NtfsXattrStore().read(fd, value);
  EXPECT_TRUE(ntfs == ENODATA || ntfs == ENOTSUP) << ntfs;
  const FileSystem fs = KernelProbe().identify(fd);
  EXPECT_EQ(fs.kind, Kind::OTHER);
  EXPECT_FALSE(fs.name.empty());  // its mount was found
  // Without the name wanted, a file system that keeps no attributes is told by its kind alone.
  const FileSystem unnamed = KernelProbe(false).identify(fd);
  EXPECT_EQ(unnamed.kind, Kind::OTHER);
  EXPECT_EQ(unnamed.name, "");
  // The path that reaches the descriptor's file, this process's own.
  struct stat by_fd {
  }, by_path{};
  ASSERT_EQ(::fstat(fd, &by_fd), 0);
  ASSERT_EQ(::stat(proc_fd_path(fd).c_str(), &by_path), 0) << proc_fd_path(fd);
  EXPECT_EQ(std::make_pair(by_fd.st_dev, by_fd.st_ino),
            std::make_pair(by_path.st_dev, by_path.st_ino));
  EXPECT_EQ(proc_fd_path(fd), "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd));
  ::close(fd);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace attrbyte::storage
