#include "storage/exfat/exfat_volume.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exfat_builder.hpp"
#include "storage/image/image_volume.hpp"

namespace attrbyte::storage {
namespace {

using testing::dos_path;
using testing::ExfatBuilder;
using testing::ExfatEntry;
using testing::ExfatGeometry;
using testing::SparseImage;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr Spelling TYPED = Spelling::AS_TYPED;
constexpr Spelling FOLDED = Spelling::FOLDED;

std::vector<std::uint8_t> set_bytes(const SparseImage& image,
                                    const std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint64_t at : offsets)
    for (std::uint64_t i = 0; i < 32; ++i)
      bytes.push_back(image.at(at + i));
  return bytes;
}

// One volume with every kind of directory:
//   \Notes.txt (20h)  \README (21h)  \αβγ.txt (01h)  \gone.txt (deleted)  \a.txt  \A.TXT
//   \Sub\ (two clusters, scattered, through the FAT) with "Ünïcode name longer than 15.txt" (00h)
//   \Flat\ (two contiguous clusters, NoFatChain, 8010h) with deep.txt (0120h)
struct Tree {
  explicit Tree(ExfatGeometry g = {}) : image(2 * kMiB), fat(image, g) {
    notes = fat.file(ExfatBuilder::kRoot, "Notes.txt", 0x20);
    fat.file(ExfatBuilder::kRoot, "README", 0x21);
    fat.file(ExfatBuilder::kRoot, "αβγ.txt", 0x01);
    std::vector<ExfatEntry> gone = fat.entry_set("gone.txt", 0x20);
    for (ExfatEntry& e : gone)
      e[0] &= 0x7F;  // deleted: InUse cleared on every entry of the set
    fat.raw(ExfatBuilder::kRoot, gone);
    fat.file(ExfatBuilder::kRoot, "a.txt", 0x20);
    fat.file(ExfatBuilder::kRoot, "A.TXT", 0x21);
    sub = fat.mkdir(ExfatBuilder::kRoot, "Sub", false, 2);
    // Enough files before it that the long name lies in the second cluster.
    for (int i = 0; i < 4; ++i)
      fat.file(sub, "filler" + std::to_string(i), 0x20);
    long_name = fat.file(sub, "Ünïcode name longer than 15.txt", 0x00);
    flat = fat.mkdir(ExfatBuilder::kRoot, "Flat", true, 2);
    deep = fat.file(flat, "deep.txt", 0x0120);
    fat.put(fat.set_of(flat) + 4, 0x8010, 2);  // a bit above FFh
    reseal(fat.set_of(flat));
  }

  // Recomputes the SetChecksum of the set at `offset` after a test changed it.
  void reseal(std::uint64_t offset) {
    const auto bytes = set_bytes(image, fat.set_offsets(offset));
    fat.put(offset + 2, exfat_set_checksum(bytes.data(), bytes.size()), 2);
  }

  ExfatFileSystem open() {
    ExfatOpening opened = open_exfat(image, image.whole());
    EXPECT_FALSE(opened.status.failed()) << opened.status.reason;
    return std::move(*opened.file_system);
  }

  SparseImage image;
  ExfatBuilder fat;
  std::uint64_t notes = 0, long_name = 0, deep = 0;
  std::uint32_t sub = 0, flat = 0;
};

class ExfatTest : public ::testing::Test {
 protected:
  Tree t_;
};

struct LookupCase {
  const char* path;
  Spelling spelling;
  int attributes;  // -1: fails
  const char* reason = "";
};

TEST_F(ExfatTest, NamesAreFoundExactlyThenThroughTheVolumesUpCaseTable) {
  const LookupCase cases[] = {
      {"\\Notes.txt", TYPED, 0x20},
      {"\\NOTES.TXT", FOLDED, 0x20},
      {"\\notes.TXT", TYPED, 0x20},
      {"\\Sub", TYPED, 0x10},
      {"\\SUB\\ÜNÏCODE NAME LONGER THAN 15.TXT", TYPED, 0x00},
      {"\\sub\\ünïcode name longer than 15.txt", TYPED, 0x00},
      {"\\ΑΒΓ.TXT", TYPED, 0x01},  // Greek capitals: only the table folds them
      {"\\Flat", TYPED, 0x10},     // 8010h shows as its low byte
      {"\\FLAT\\DEEP.TXT", FOLDED, 0x20},
      // Exact first: two names that fold alike are told apart by their spelling as typed.
      {"\\a.txt", TYPED, 0x20},
      {"\\A.TXT", TYPED, 0x21},
      {"\\A.txt", TYPED, -1, "2 names match: a.txt, A.TXT"},
      {"\\A.TXT", FOLDED, -1, "2 names match: a.txt, A.TXT"},
      {"\\gone.txt", TYPED, -1, "no such file"},
      {"\\Notes.tx", TYPED, -1, "no such file"},
      {"\\Nope\\Notes.txt", TYPED, -1, "no such directory"},
      {"\\Notes.txt\\x", TYPED, -1, "not a directory"},
      {"\\Sub\\..", TYPED, -1, "no such file"},  // never a name on exFAT
      {"\\", TYPED, -1, ROOT_REASON},
  };
  ExfatFileSystem fs = t_.open();
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.path);
    const AttributeResult got = fs.get(dos_path(c.path, c.spelling));
    if (c.attributes < 0) {
      EXPECT_TRUE(got.status.failed());
      EXPECT_EQ(got.status.reason, c.reason);
    } else {
      EXPECT_FALSE(got.status.failed()) << got.status.reason;
      EXPECT_EQ(got.attributes, c.attributes);
    }
  }
  EXPECT_EQ(t_.image.byte_writes(), 0);
}

TEST(ExfatUpCase, AnUncompressedTableFoldsAsTheCompressedOneDoes) {
  Tree t(ExfatGeometry{.compressed_up_case = false});
  ExfatFileSystem fs = t.open();
  EXPECT_EQ(fs.get(dos_path("\\ΑΒΓ.TXT")).attributes, 0x01);
  EXPECT_EQ(fs.get(dos_path("\\SUB\\ÜNÏCODE NAME LONGER THAN 15.TXT")).status.reason, "");
}

TEST_F(ExfatTest, ASetWritesFileAttributesAndSetChecksumInOneWriteOfFourBytes) {
  struct Case {
    const char* path;
    std::uint64_t set;
    std::uint16_t request;
    std::uint16_t stored;  // FileAttributes after the set
  };
  const Case cases[] = {
      {"\\Notes.txt", t_.notes, 0x27, 0x0027},
      {"\\NOTES.TXT", t_.notes, 0x00, 0x0000},
      {"\\Sub\\Ünïcode name longer than 15.txt", t_.long_name, 0x03, 0x0003},  // a set of 5 entries
      {"\\Flat", t_.fat.set_of(t_.flat), 0x02, 0x8012},  // a directory keeps 10h and bits above FFh
      {"\\Flat\\deep.txt", t_.deep, 0x21, 0x0121},
  };
  ExfatFileSystem fs = t_.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = t_.image.written();
    const int writes = t_.image.byte_writes();
    ASSERT_FALSE(fs.set(dos_path(c.path), c.request).failed());
    ASSERT_FALSE(fs.flush().failed());
    EXPECT_EQ(t_.image.byte_writes() - writes, 4);
    const auto after = t_.image.written();
    for (std::uint64_t at = c.set; at < c.set + 32; ++at) {
      if (at >= c.set + 2 && at < c.set + 6) continue;
      EXPECT_EQ(t_.image.at(at), before.count(at) ? before.at(at) : 0);
    }
    std::map<std::uint64_t, std::uint8_t> others_before = before, others_after = after;
    for (std::uint64_t at = c.set + 2; at < c.set + 6; ++at) {
      others_before.erase(at);
      others_after.erase(at);
    }
    EXPECT_EQ(others_before, others_after);
    EXPECT_EQ(t_.image.at(c.set + 4) | t_.image.at(c.set + 5) << 8, c.stored);
    const auto bytes = set_bytes(t_.image, t_.fat.set_offsets(c.set));
    EXPECT_EQ(t_.image.at(c.set + 2) | t_.image.at(c.set + 3) << 8,
              exfat_set_checksum(bytes.data(), bytes.size()));
    // Read back on this opening and on a fresh one, whose checks the new checksum passes.
    EXPECT_EQ(fs.get(dos_path(c.path)).attributes, c.stored & 0xFF);
    EXPECT_EQ(t_.open().get(dos_path(c.path)).attributes, c.stored & 0xFF);
  }
}

TEST_F(ExfatTest, RefusedSetsWriteNothing) {
  ExfatFileSystem fs = t_.open();
  const std::pair<const char*, std::uint16_t> refused[] = {
      {"\\Notes.txt", 0x10}, {"\\Notes.txt", 0x08}, {"\\Notes.txt", 0x40},
      {"\\", 0x01},          {"\\nope", 0x01},      {"\\A.txt", 0x01},
  };
  for (const auto& [path, attributes] : refused) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs.set(dos_path(path), attributes).failed());
  }
  EXPECT_EQ(fs.set(dos_path("\\Notes.txt"), 0x10).reason, UNSETTABLE_REASON);
  // Changed behind the lookup's back (another program, or a bad sector), in a sector after the
  // File entry's: the set is read again before its sector is written, and is not written.
  ASSERT_EQ(fs.get(dos_path("\\Sub\\Ünïcode name longer than 15.txt")).attributes, 0x00);
  const auto offsets = t_.fat.set_offsets(t_.long_name);
  ASSERT_NE(offsets.back() / 512, offsets.front() / 512);
  t_.image.put(offsets.back() + 2, std::vector<std::uint8_t>{'X'});
  ASSERT_FALSE(fs.set(dos_path("\\Sub\\Ünïcode name longer than 15.txt"), 0x01).failed());
  const Status written = fs.flush();
  EXPECT_EQ(written.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(written.reason,
            "the changes could not be written: the directory changed on the disk before they "
            "could be written; the entry set last is not on the disk");
  EXPECT_EQ(t_.image.byte_writes(), 0);
  EXPECT_EQ(fs.set(dos_path("\\Notes.txt"), 0x01).reason, written.reason);
}

// A set compares with FileAttributes as stored, not with the byte shown: a value stored already
// writes nothing, bits above FFh and a directory's 10h included, and the opening's cached sets
// follow each write (in Sub, whose two clusters lie apart, too).
TEST_F(ExfatTest, ASetToTheStoredValueWritesNothing) {
  ExfatFileSystem fs = t_.open();
  struct Case {
    const char* path;
    std::uint16_t request;
    int bytes;  // written
  };
  const Case cases[] = {
      {"\\README", 0x21, 0},
      {"\\Flat", 0x00, 0},  // 8010h: its 10h and 8000h are kept, so nothing changes
      {"\\Flat", 0x01, 4},
      {"\\Flat", 0x01, 0},
      {"\\Flat\\deep.txt", 0x20, 0},  // 0120h
      {"\\Sub\\Ünïcode name longer than 15.txt", 0x00, 0},
      {"\\Sub\\Ünïcode name longer than 15.txt", 0x27, 4},
      {"\\Sub\\Ünïcode name longer than 15.txt", 0x27, 0},
      {"\\Sub\\filler3", 0x20, 0},
      {"\\Sub\\filler3", 0x02, 4},
      {"\\Sub\\filler3", 0x20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.request));
    const int before = t_.image.byte_writes();
    ASSERT_FALSE(fs.set(dos_path(c.path), c.request).failed());
    ASSERT_FALSE(fs.flush().failed());
    EXPECT_EQ(t_.image.byte_writes() - before, c.bytes);
    EXPECT_EQ(fs.get(dos_path(c.path)).attributes,
              c.request | (c.path == std::string("\\Flat") ? 0x10 : 0));
    EXPECT_EQ(t_.open().get(dos_path(c.path)).attributes, fs.get(dos_path(c.path)).attributes);
  }
}

TEST_F(ExfatTest, ADirtyVolumeIsShownButNotSet) {
  t_.fat.put(t_.fat.boot_offset() + 106, 0x0002, 2);  // VolumeDirty: outside the boot checksum
  ExfatFileSystem fs = t_.open();
  EXPECT_EQ(fs.get(dos_path("\\Notes.txt")).attributes, 0x20);
  const Status set = fs.set(dos_path("\\Notes.txt"), 0x01);
  EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(set.reason,
            "the volume is marked in use (mounted elsewhere, or not cleanly unmounted): if no "
            "system has it mounted, check it with fsck.exfat first");
  EXPECT_EQ(t_.image.byte_writes(), 0);
}

TEST_F(ExfatTest, ListsNamesAndWhichAreDirectories) {
  ExfatFileSystem fs = t_.open();
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(fs.list(dos_path("\\"), entries, listed).failed());
  std::vector<std::pair<std::string, bool>> seen;
  seen.reserve(entries.size());
  for (const DirectoryEntry& e : entries)
    seen.emplace_back(e.name, e.directory);
  const std::vector<std::pair<std::string, bool>> root = {
      {"Notes.txt", false}, {"README", false}, {"αβγ.txt", false}, {"a.txt", false},
      {"A.TXT", false},     {"Sub", true},     {"Flat", true}};
  EXPECT_EQ(seen, root);
  ASSERT_FALSE(fs.list(dos_path("\\FLAT", FOLDED), entries, listed).failed());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "deep.txt");
  EXPECT_EQ(fs.list(dos_path("\\Notes.txt"), entries, listed).reason, "not a directory");
}

// A walk's entry is taken by the handle its listing gave, with no lookup by name: names that a
// lookup cannot tell apart are each reached, and a handle the volume does not know is looked up
// by its path as any other.
TEST_F(ExfatTest, AListedEntryIsTakenByItsHandle) {
  ExfatFileSystem fs = t_.open();
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(fs.list(dos_path("\\"), entries, listed).failed());
  ASSERT_FALSE(entries.empty());
  for (const DirectoryEntry& e : entries) {
    ASSERT_NE(e.handle, 0u) << e.name;
    DosPath by_handle = dos_path("\\A.TXT", FOLDED);  // a.txt and A.TXT: no lookup takes it
    by_handle.held = e.handle;
    const AttributeResult got = fs.get(by_handle);
    const AttributeResult named = fs.get(dos_path("\\" + e.name));
    ASSERT_FALSE(got.status.failed()) << e.name << ": " << got.status.reason;
    EXPECT_EQ(got.attributes, named.attributes) << e.name;
    EXPECT_EQ(got.entry, named.entry) << e.name;
  }
  DosPath unknown = dos_path("\\Notes.txt");
  unknown.held = (std::uint64_t{0xFFFFFFFF} << 24) + 1;
  EXPECT_EQ(fs.get(unknown).entry, fs.get(dos_path("\\Notes.txt")).entry);
  unknown = dos_path("\\A.TXT", FOLDED);
  unknown.held = (std::uint64_t{0xFFFFFFFF} << 24) + 1;
  EXPECT_TRUE(fs.get(unknown).status.failed());
}

// A walk tells a loop by identities: a directory's entry carries the one its own listing gives,
// and a damaged entry that names the directory it stands in, or the root, carries theirs. One
// with no cluster of the volume (empty, or damaged) is like no other directory.
TEST_F(ExfatTest, ADirectorysEntryCarriesTheIdentityOfItsListing) {
  const ExfatBuilder& fat = t_.fat;
  t_.fat.raw(t_.sub, fat.entry_set("Back", 0x10, t_.sub, fat.cluster_bytes() * 2));
  t_.fat.raw(t_.sub, fat.entry_set("Top", 0x10, fat.root_cluster(), fat.cluster_bytes()));
  t_.fat.raw(t_.sub, fat.entry_set("Empty", 0x10));
  t_.fat.raw(t_.sub, fat.entry_set("Empty2", 0x10));
  t_.fat.raw(t_.sub, fat.entry_set("Outside", 0x10, 5000, fat.cluster_bytes()));
  ExfatFileSystem fs = t_.open();
  auto identities = [&](const std::string& path, Identity& own) {
    std::vector<DirectoryEntry> entries;
    EXPECT_FALSE(fs.list(dos_path(path), entries, own).failed()) << path;
    std::map<std::string, Identity> by_name;
    for (const DirectoryEntry& e : entries)
      by_name[e.name] = e.identity;
    return by_name;
  };
  Identity root{}, sub{}, flat{}, empty{};
  const auto in_root = identities("\\", root);
  const auto in_sub = identities("\\Sub", sub);
  identities("\\Flat", flat);
  identities("\\Sub\\Empty", empty);
  EXPECT_NE(root, NO_IDENTITY);
  EXPECT_EQ(in_root.at("Sub"), sub);
  EXPECT_EQ(in_root.at("Flat"), flat);
  EXPECT_NE(sub, flat);
  EXPECT_NE(sub, root);
  EXPECT_EQ(in_root.at("Notes.txt"), NO_IDENTITY);  // a file
  EXPECT_EQ(in_sub.at("Back"), sub);
  EXPECT_EQ(in_sub.at("Top"), root);
  EXPECT_EQ(in_sub.at("Empty"), empty);
  const std::vector<Identity> apart = {
      root, sub, flat, empty, in_sub.at("Empty2"), in_sub.at("Outside")};
  for (std::size_t i = 0; i < apart.size(); ++i)
    for (std::size_t j = i + 1; j < apart.size(); ++j)
      EXPECT_NE(apart[i], apart[j]) << i << " " << j;
}

TEST_F(ExfatTest, ALookupReadsTheBootRegionTheUpCaseTableOnceAndTheClustersItFollows) {
  ExfatFileSystem fs = t_.open();
  const std::uint64_t opened = t_.image.bytes_read();
  EXPECT_EQ(opened, 12 * 512u);  // the boot region, and nothing else
  ASSERT_EQ(fs.get(dos_path("\\SUB\\ÜNÏCODE NAME LONGER THAN 15.TXT")).attributes, 0x00);
  // The root's and the Sub's clusters, each in the 4096 bytes read at once around them, the
  // up-case table (its 2 sectors), and one FAT sector for each chain.
  const std::uint64_t first = t_.image.bytes_read() - opened;
  EXPECT_LE(first, 4096u * 2 + 512u * (2 + 2));
  ASSERT_EQ(fs.get(dos_path("\\Sub\\filler1")).attributes, 0x20);
  ASSERT_EQ(fs.get(dos_path("\\Notes.txt")).attributes, 0x20);
  EXPECT_EQ(t_.image.bytes_read() - opened, first);  // both directories and the table were kept
}

// A walk's sets are taken by their handles: a wide folder is never read whole to reach one of
// them, a subdirectory of it included, and the handle finds the set even where the name beside
// it would not.
TEST(ExfatHeld, AHeldSetIsReadWhereItLiesAndNotLookedUpByName) {
  SparseImage image(16 * kMiB);
  ExfatBuilder fat(image);
  const std::uint32_t wide = fat.mkdir(ExfatBuilder::kRoot, "Wide");
  for (int i = 0; i < 300; ++i)
    fat.file(wide, "file number " + std::to_string(i), 0x20);
  const std::uint32_t sub = fat.mkdir(wide, "Sub");
  fat.file(sub, "leaf.txt", 0x21);
  const ImageFileSystem opened = open_image_file_system(image, 0);
  ASSERT_FALSE(opened.status.failed()) << opened.status.reason;
  Volume& fs = *opened.volume;
  std::vector<DirectoryEntry> entries;
  Identity listed;
  ASSERT_FALSE(fs.list(dos_path("\\Wide"), entries, listed).failed());
  ASSERT_EQ(entries.size(), 301u);
  ASSERT_EQ(entries.back().name, "Sub");
  ASSERT_NE(entries.back().handle, 0u);

  const std::uint64_t before = image.bytes_read();
  DosPath path = dos_path("\\Wide\\Sub");
  path.held = entries.back().handle;
  ASSERT_FALSE(fs.list(path, entries, listed).failed());
  ASSERT_EQ(entries.size(), 1u);
  DosPath leaf = dos_path("\\Wide\\Sub\\not its name");
  leaf.held = entries[0].handle;
  EXPECT_EQ(fs.get(leaf).attributes, 0x21);
  ASSERT_FALSE(fs.set(leaf, 0x01).failed());
  ASSERT_FALSE(fs.flush().failed());
  // Wide's 301 sets of 3 entries take 57 sectors; Sub's cluster, the sectors of the two sets
  // and the one written read again take a few.
  EXPECT_LE(image.bytes_read() - before, 8 * 512u);
  const ImageFileSystem fresh = open_image_file_system(image, 0);
  EXPECT_EQ(fresh.volume->get(dos_path("\\Wide\\Sub\\leaf.txt")).attributes, 0x01);

  // The set read for a get serves the set after it, and a write makes it be read again: the
  // held set's byte is the one last set, however often it is set in one run.
  std::uint16_t last = 0x01;
  for (const std::uint16_t bits : {0x20, 0x20, 0x03, 0x00}) {
    EXPECT_EQ(fs.get(leaf).attributes, last);
    ASSERT_FALSE(fs.set(leaf, bits).failed()) << bits;
    EXPECT_EQ(fs.get(leaf).attributes, bits);
    last = bits;
  }
  ASSERT_FALSE(fs.flush().failed());
  EXPECT_EQ(
      open_image_file_system(image, 0).volume->get(dos_path("\\Wide\\Sub\\leaf.txt")).attributes,
      0x00);
}

// A held set is read again where it lies: one whose count another program raised after the
// listing, so that the set would run past the end of its directory, is not taken by its place
// but looked up as any other: the directory read again tells the damage, and nothing is written.
TEST(ExfatHeld, AHeldSetThatNoLongerFitsItsDirectoryIsRefused) {
  SparseImage image(4 * kMiB);
  ExfatBuilder fat(image);
  const std::uint32_t dir = fat.mkdir(ExfatBuilder::kRoot, "Dir");
  const std::uint64_t file = fat.file(dir, "f.txt", 0x20);
  // Directories far enough apart that listing them reads other blocks than Dir's.
  std::vector<std::string> others;
  for (int i = 0; i < 40; ++i) {
    others.push_back("\\Other" + std::to_string(i));
    fat.file(fat.mkdir(ExfatBuilder::kRoot, others.back().substr(1)), "x", 0x20);
  }
  ExfatOpening opened = open_exfat(image, image.whole());
  ASSERT_FALSE(opened.status.failed()) << opened.status.reason;
  ExfatFileSystem& fs = *opened.file_system;
  std::vector<DirectoryEntry> entries;
  Identity listed;
  ASSERT_FALSE(fs.list(dos_path("\\Dir"), entries, listed).failed());
  ASSERT_EQ(entries.size(), 1u);
  for (const std::string& other : {others[20], others[39]}) {
    std::vector<DirectoryEntry> unused;
    ASSERT_FALSE(fs.list(dos_path(other), unused, listed).failed()) << other;
  }
  fat.put(file + 1, 0xFF, 1);  // SecondaryCount: far past Dir's one cluster
  const auto before = image.written();
  DosPath held = dos_path("\\Dir\\f.txt");
  held.held = entries[0].handle;
  const Status set = fs.set(held, 0x01);
  EXPECT_EQ(set.reason, "damaged volume: an entry set in directory Dir is cut short");
  EXPECT_FALSE(fs.flush().failed());
  EXPECT_EQ(image.written(), before);
}

TEST(ExfatCost, AVolumeOf4GiBIsLookedUpAsCheaplyAsOneOf64MiB) {
  std::uint64_t read[2] = {};
  const std::uint64_t sizes[2] = {64 * kMiB, 4096 * kMiB};
  for (int i = 0; i < 2; ++i) {
    SparseImage image(sizes[i] + 8 * kMiB);
    // 4 KiB clusters, as mkfs.exfat makes them for these sizes.
    ExfatBuilder fat(image, {.sectors_per_cluster_shift = 3,
                             .clusters = static_cast<std::uint32_t>(sizes[i] >> 12) - 64});
    const std::uint32_t dir = fat.mkdir(ExfatBuilder::kRoot, "DCIM");
    fat.file(dir, "IMG_0001.JPG", 0x20);
    const std::uint64_t before = image.bytes_read();
    const ImageFileSystem opened = open_image_file_system(image, 0);
    ASSERT_FALSE(opened.status.failed()) << opened.status.reason;
    ASSERT_EQ(opened.volume->get(dos_path("\\DCIM\\IMG_0001.JPG")).attributes, 0x20);
    read[i] = image.bytes_read() - before;
  }
  EXPECT_LE(read[1], read[0] * 11 / 10);
  EXPECT_LE(read[1], 64u * 1024);
}

// A damaged boot region is refused with the check that failed; VolumeFlags and PercentInUse are
// outside the checksum, so a volume in use still passes.
TEST(ExfatBootRegion, EveryCheckHasItsReason) {
  struct Case {
    const char* reason;  // "" for a volume that passes
    std::function<void(ExfatBuilder&, SparseImage&)> damage;
    bool reseal = true;
  };
  auto byte = [](std::uint64_t at, std::uint64_t value, int width = 1) {
    return [=](ExfatBuilder& f, SparseImage&) { f.put(f.boot_offset() + at, value, width); };
  };
  const Case cases[] = {
      {"", [](ExfatBuilder&, SparseImage&) {}},
      {"", byte(106, 0x0001, 2), false},  // ActiveFat on a volume of two FATs: below
      {"", byte(112, 42), false},
      {"damaged volume: the boot region checksum does not match", byte(100, 7, 4), false},
      {"damaged volume: the boot region checksum does not match", byte(512 * 5 + 9, 1), false},
      {"damaged volume: the exFAT boot sector does not begin with EBh 76h 90h", byte(1, 0x52)},
      {"damaged volume: bytes 11 to 63 of the exFAT boot sector are not zero", byte(40, 1)},
      {"damaged volume: no boot signature 55h AAh", byte(510, 0)},
      {"damaged volume: bytes per sector not 512, 1024, 2048 or 4096", byte(108, 8)},
      {"damaged volume: bytes per sector not 512, 1024, 2048 or 4096", byte(108, 13)},
      {"damaged volume: clusters larger than 32 MiB", byte(109, 17)},
      {"damaged volume: number of FATs not 1 or 2", byte(110, 3)},
      {"damaged volume: an exFAT revision other than 1.x", byte(104, 0x0200, 2)},
      {"damaged volume: a FAT inside the boot regions", byte(80, 12, 4)},
      {"damaged volume: FAT length 0", byte(84, 0, 4)},
      {"damaged volume: the FATs overlap the cluster heap", byte(84, 1000, 4)},
      {"damaged volume: no clusters", byte(92, 0, 4)},
      {"damaged volume: more clusters than the volume holds", byte(92, 1001, 4)},
      {"damaged volume: a root directory cluster outside the volume", byte(96, 1002, 4)},
      {"damaged volume: a root directory cluster outside the volume", byte(96, 1, 4)},
      {"damaged volume: an active FAT that does not exist", byte(106, 0x0001, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SparseImage image(kMiB);
    // Two FATs only where ActiveFat is meant to pass.
    const bool two = std::string(c.reason).empty();
    ExfatBuilder fat(image, {.fats = static_cast<std::uint8_t>(two ? 2 : 1)});
    fat.file(ExfatBuilder::kRoot, "F.TXT", 0x20);
    c.damage(fat, image);
    if (c.reseal) fat.seal();
    const ExfatBootSector boot = read_exfat_boot_sector(image, image.whole());
    EXPECT_EQ(boot.probe.reason, c.reason);
    EXPECT_EQ(boot.probe.kind, *c.reason ? Probe::DAMAGED : Probe::VOLUME);
    if (!*c.reason) {
      ExfatOpening opened = open_exfat(image, image.whole());
      EXPECT_EQ(opened.file_system->get(dos_path("\\F.TXT")).attributes, 0x20);
    }
  }
  // Without "EXFAT   " it is another file system's, or nothing.
  SparseImage image(kMiB);
  ExfatBuilder fat(image);
  fat.put(3, 0x2020202053465441, 8);  // "ATFS    "
  EXPECT_EQ(read_exfat_boot_sector(image, image.whole()).probe.kind, Probe::NONE);
}

// A volume that claims more sectors than its image holds (a partition cut short, or a maker that
// wrote the disk's length): what lies inside is shown, what lies past is damage for the file that
// needs it, and nothing is set.
TEST(ExfatBootRegion, AVolumeLargerThanItsRangeIsReadOnlyInsideIt) {
  SparseImage image(kMiB);
  ExfatBuilder fat(image);
  const std::uint64_t near = fat.file(ExfatBuilder::kRoot, "NEAR.TXT", 0x21);
  (void)fat.mkdir(ExfatBuilder::kRoot, "BIG", true, 600);
  const std::uint32_t far = fat.mkdir(ExfatBuilder::kRoot, "FAR");
  fat.file(far, "F.TXT", 0x20);
  const std::uint64_t cut = fat.cluster_offset(far);
  image.truncate(cut);
  const std::uint64_t claimed = image.at(72) | image.at(73) << 8 | image.at(74) << 16;
  const std::string larger = "the volume is larger than the image (" + std::to_string(claimed) +
                             " sectors of 512 bytes in " + std::to_string(cut / 512) + ")";

  const ExfatBootSector boot = read_exfat_boot_sector(image, image.whole());
  EXPECT_EQ(boot.probe.kind, Probe::VOLUME);
  EXPECT_EQ(boot.probe.write_refused, "damaged volume: " + larger);
  const auto before = image.written();
  ExfatOpening opened = open_exfat(image, image.whole());
  ASSERT_TRUE(opened.file_system);
  ExfatFileSystem& fs = *opened.file_system;
  const AttributeResult shown = fs.get(dos_path("\\NEAR.TXT"));
  EXPECT_FALSE(shown.status.failed()) << shown.status.reason;
  EXPECT_EQ(shown.attributes, 0x21);
  EXPECT_EQ(fs.get(dos_path("\\FAR\\F.TXT")).status.reason,
            "damaged volume: " + larger + "; what this file needs lies beyond it");
  const Status set = fs.set(dos_path("\\NEAR.TXT"), 0x20);
  EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(set.reason, "damaged volume: " + larger);
  EXPECT_EQ(image.written(), before);
  EXPECT_EQ(image.byte_writes(), 0);
  EXPECT_EQ(image.at(near + 4), 0x21);
}

// Hostile directories: every one refused with its reason, never a crash, a hang or a write.
TEST(ExfatDamage, DamagedDirectoriesAndTablesAreRefused) {
  struct Case {
    const char* reason;
    const char* path;
    std::function<void(Tree&)> damage;
  };
  const Case cases[] = {
      {"the chain of the root directory loops", "\\Notes.txt",
       [](Tree& t) { t.fat.set_fat(t.fat.root_cluster(), t.fat.root_cluster()); }},
      {"the chain of directory Sub leads to cluster 5000, outside the volume", "\\Sub\\filler0",
       [](Tree& t) { t.fat.set_fat(t.sub, 5000); }},
      {"the chain of directory Sub runs into cluster ", "\\Sub\\filler0",
       [](Tree& t) { t.fat.set_fat(t.sub, 0xFFFFFFF7); }},
      {"the chain of directory Sub runs into cluster ", "\\Sub\\filler0",
       [](Tree& t) { t.fat.set_fat(t.sub, 0); }},
      {"the chain of directory Sub ends before its length", "\\Sub\\filler0",
       [](Tree& t) { t.fat.set_fat(t.sub, 0xFFFFFFFF); }},
      {"directory Flat runs outside the volume", "\\Flat\\deep.txt",
       [](Tree& t) {
         // Two clusters from 1001, the last one: the second lies past the heap.
         t.fat.put(t.fat.set_offsets(t.fat.set_of(t.flat))[1] + 20, 1001, 4);
         t.reseal(t.fat.set_of(t.flat));
       }},
      {"directory Loop shares cluster ", "\\Sub\\Loop\\Notes.txt",
       // A directory in Sub whose cluster is the root's: it would hold itself, endlessly.
       [](Tree& t) {
         const std::uint64_t length =
             t.fat.clusters_of(ExfatBuilder::kRoot).size() * t.fat.cluster_bytes();
         t.fat.raw(t.sub, t.fat.entry_set("Loop", 0x10, t.fat.root_cluster(), length));
       }},
      {"the entry set at byte ", "\\README",
       [](Tree& t) { t.image.put(t.notes + 40, std::vector<std::uint8_t>{1}); }},
      {"an entry set in the root directory is cut short", "\\README",
       [](Tree& t) {
         t.fat.put(t.notes + 1, 3, 1);  // one secondary more than the set has
         t.reseal(t.notes);
       }},
      {"an entry set runs past the end of directory Flat", "\\Flat\\deep.txt",
       [](Tree& t) {
         // A set of 3 entries that claims 5, and the directory's length ends right after it.
         std::vector<ExfatEntry> set = t.fat.entry_set("x", 0x20);
         set[0][1] = 4;
         const std::uint64_t at = t.fat.raw(t.flat, set);
         const std::uint64_t flat = t.fat.set_of(t.flat);
         t.fat.put(t.fat.set_offsets(flat)[1] + 24,
                   at + std::uint64_t{96} - t.fat.cluster_offset(t.flat), 8);
         t.reseal(flat);
       }},
      {"the root directory holds no up-case table", "\\Notes.txt",
       [](Tree& t) { t.fat.put(t.fat.up_case_entry(), 0x02, 1); }},
      {"the up-case table checksum does not match", "\\Notes.txt",
       [](Tree& t) {
         t.image.put(t.fat.cluster_offset(t.fat.up_case_cluster()) + 2,
                     std::vector<std::uint8_t>{0x42});
       }},
      {"an up-case table of 3 bytes", "\\Notes.txt",
       [](Tree& t) { t.fat.put(t.fat.up_case_entry() + 24, 3, 8); }},
      {"the chain of the up-case table leads to cluster 9999, outside the volume", "\\Notes.txt",
       [](Tree& t) { t.fat.put(t.fat.up_case_entry() + 20, 9999, 4); }},
      {"directory Sub is longer than 256 MiB", "\\Sub\\filler0",
       [](Tree& t) {
         const std::uint64_t set = t.fat.set_of(t.sub);
         t.fat.put(t.fat.set_offsets(set)[1] + 24, (std::uint64_t{256} << 20) + 512, 8);
         t.reseal(set);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Tree t;
    c.damage(t);
    ExfatFileSystem fs = t.open();
    const AttributeResult got = fs.get(dos_path(c.path));
    EXPECT_EQ(got.status.code, DOS_GENERAL_FAILURE);
    EXPECT_EQ(got.status.reason.rfind(std::string("damaged volume: ") + c.reason, 0), 0u)
        << got.status.reason;
    EXPECT_TRUE(fs.set(dos_path(c.path), 0x01).failed());
    EXPECT_EQ(t.image.byte_writes(), 0);
  }
}

// Other shapes: 4096-byte sectors with two of them to a cluster, and a second FAT that is the
// active one (ActiveFat), whose chains are followed while the first FAT's are wrong.
TEST(ExfatShapes, LargeSectorsAndTheActiveFat) {
  Tree big({.sector_shift = 12, .sectors_per_cluster_shift = 1, .clusters = 200});
  ExfatFileSystem fs = big.open();
  EXPECT_EQ(fs.get(dos_path("\\SUB\\ÜNÏCODE NAME LONGER THAN 15.TXT")).status.reason, "");
  ASSERT_FALSE(fs.set(dos_path("\\Flat\\deep.txt"), 0x07).failed());
  ASSERT_FALSE(fs.flush().failed());
  EXPECT_EQ(big.open().get(dos_path("\\Flat\\deep.txt")).attributes, 0x07);

  for (const bool second : {false, true}) {
    SCOPED_TRACE(second);
    Tree t({.fats = 2});
    // The first FAT alone says Sub's chain ends after one of its two clusters.
    t.fat.put(t.fat.fat_offset(0) + std::uint64_t{t.sub} * 4, 0xFFFFFFFF, 4);
    if (second) t.fat.put(t.fat.boot_offset() + 106, 0x0001, 2);  // ActiveFat: outside the checksum
    const AttributeResult got = t.open().get(dos_path("\\Sub\\filler0"));
    EXPECT_EQ(got.status.failed(), !second) << got.status.reason;
  }
}

// Deeper than the listings kept: those above are read again, each checked as before.
TEST(ExfatDepth, APathDeeperThanTheCacheIsFoundAndSet) {
  SparseImage image(kMiB);
  ExfatBuilder fat(image);
  std::uint32_t dir = ExfatBuilder::kRoot;
  std::string path;
  for (int level = 0; level < 20; ++level) {
    dir = fat.mkdir(dir, "D" + std::to_string(level));
    path += "\\d" + std::to_string(level);
  }
  fat.file(dir, "leaf.txt", 0x20);
  ExfatOpening opened = open_exfat(image, image.whole());
  ASSERT_FALSE(opened.status.failed());
  EXPECT_EQ(opened.file_system->get(dos_path(path + "\\LEAF.TXT")).attributes, 0x20);
  ASSERT_FALSE(opened.file_system->set(dos_path(path + "\\leaf.txt"), 0x01).failed());
  EXPECT_EQ(opened.file_system->get(dos_path(path + "\\leaf.txt")).attributes, 0x01);
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(opened.file_system->list(dos_path(path), entries, listed).failed());
  EXPECT_EQ(entries.size(), 1u);
}

// Found as a drive: bare, or in a partition of an MBR; the first partition holding exFAT.
TEST(ExfatImages, AreFoundBareAndInPartitions) {
  for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{2048} * 512}) {
    SCOPED_TRACE(base);
    SparseImage image(4 * kMiB);
    ExfatBuilder fat(image, {}, base);
    fat.file(ExfatBuilder::kRoot, "Photo.jpg", 0x21);
    if (base != 0) testing::write_mbr(image, {{0x83, 1, 100}, {0x07, 2048, 2048}});
    for (const int partition : {0, base != 0 ? 2 : 0}) {
      const ImageFileSystem opened = open_image_file_system(image, partition);
      ASSERT_FALSE(opened.status.failed()) << opened.status.reason;
      EXPECT_STREQ(opened.kind, "exFAT");
      EXPECT_EQ(opened.volume->get(dos_path("\\PHOTO.JPG", FOLDED)).attributes, 0x21);
    }
  }
}

}  // namespace
}  // namespace attrbyte::storage
