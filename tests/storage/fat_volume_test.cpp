#include "storage/fat/fat_volume.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fat_builder.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/fat/fat_names.hpp"
#include "storage/image/image_volume.hpp"

namespace attrbyte::storage {
namespace {

using testing::dos_path;
using testing::FatBuilder;
using testing::Geometry;
using testing::SparseImage;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr Spelling TYPED = Spelling::AS_TYPED;
constexpr Spelling FOLDED = Spelling::FOLDED;

std::array<std::uint8_t, 32> entry_named(const std::string& name83, std::uint8_t attributes) {
  std::array<std::uint8_t, 32> e{};
  const auto name = FatBuilder::name11(name83);
  std::copy(name.begin(), name.end(), e.begin());
  e[11] = attributes;
  return e;
}

struct Kind {
  const char* name;
  Geometry geometry;
  FatType type;
};
void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}
const Kind kKinds[] = {
    {"FAT12", Geometry::fat12(), FatType::FAT12},
    {"FAT16", Geometry::fat16(), FatType::FAT16},
    {"FAT32", Geometry::fat32_small(), FatType::FAT32},
};

// A volume of each kind with the same tree:
//   \README.TXT (20h)   \VOLUMELA.BEL (volume label)   \DELETED.TXT (deleted)   \XLD.TXT (E5h as
//   05h) \SUB\ (10h) with "Long File Name.txt" (LONGFI~1.TXT, 01h), NOTES.TXT (C1h), "Ünïcode.txt"
class FatTest : public ::testing::TestWithParam<Kind> {
 protected:
  FatTest() : image_(400 * kMiB), fat_(image_, GetParam().geometry) {
    fat_.raw_entry(FatBuilder::kRoot, entry_named("VOLUMELA.BEL", 0x08));
    readme_ = fat_.file(FatBuilder::kRoot, "README.TXT", 0x20);
    auto deleted = entry_named("DELETED.TXT", 0x20);
    deleted[0] = 0xE5;
    fat_.raw_entry(FatBuilder::kRoot, deleted);
    auto e5 = entry_named("XLD.TXT", 0x04);
    e5[0] = 0x05;
    fat_.raw_entry(FatBuilder::kRoot, e5);
    sub_ = fat_.mkdir(FatBuilder::kRoot, "SUB");
    long_ = fat_.file(sub_, "LONGFI~1.TXT", 0x01, "Long File Name.txt");
    fat_.file(sub_, "NOTES.TXT", 0xC1);
    fat_.file(sub_, "UNICOD~1.TXT", 0x02,
              "\xC3\x9Cn\xC3\xAF"
              "code.txt");
  }

  AttributeResult get(const std::string& path, Spelling spelling = TYPED) {
    return get_image_attributes(image_, 0, dos_path(path, spelling));
  }
  Status set(const std::string& path, std::uint16_t attributes) {
    return set_image_attributes(image_, 0, dos_path(path), attributes);
  }

  SparseImage image_;
  FatBuilder fat_;
  std::uint64_t readme_ = 0, long_ = 0;
  std::uint32_t sub_ = 0;
};

TEST(FatNamesTest, AShortNameAsShown) {
  const struct {
    const char* stored;  // 11 bytes
    std::string shown;
  } cases[] = {
      {"README  TXT", "README.TXT"},
      {"F0000000TXT", "F0000000.TXT"},
      {"MAKEFILE   ", "MAKEFILE"},
      {"A       B  ", "A.B"},
      {"\x05"
       "ABC    DAT",
       "\xE5"
       "ABC.DAT"},
      {"        TXT", ".TXT"},
      {"A B     C D", "A B.C D"},
      {"           ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_short_name(reinterpret_cast<const std::uint8_t*>(c.stored)), c.shown)
        << c.stored;
}

// A plain short name is one that shows and reads back as the same 11 bytes: every name over a
// few bytes that it takes for plain does, and it takes the common ones.
TEST(FatNamesTest, APlainShortNameReadsBackAsItself) {
  auto reads_back = [](const ShortName& name) {
    const std::optional<ShortName> again = short_name_of(shown_short_name(name.data()));
    return again && *again == name;
  };
  auto of = [](const char* text) {
    ShortName name;
    std::copy(text, text + 11, name.begin());
    return name;
  };
  for (const char* plain :
       {"F0000000TXT", "README  TXT", "MAKEFILE   ", "A       B  ", "X       1Z "})
    EXPECT_TRUE(is_plain_short_name(of(plain).data())) << plain;
  for (const char* other :
       {"        TXT", "A B     TXT", "README  T T", "readme  TXT", "A-B     TXT",
        "\xE5"
        "ABC    TXT",
        "\x05"
        "ABC    TXT",
        "A.B     TXT", "A       \x01  "})
    EXPECT_FALSE(is_plain_short_name(of(other).data())) << other;
  std::mt19937 random(3);
  static constexpr char bytes[] = {'A', 'Z', '0', '9', ' ',    ' ',
                                   ' ', 'a', '.', '~', '\x05', '\xE5'};
  for (int i = 0; i < 200000; ++i) {
    ShortName name;
    for (std::uint8_t& b : name)
      b = static_cast<std::uint8_t>(bytes[random() % sizeof bytes]);
    if (is_plain_short_name(name.data())) {
      ASSERT_TRUE(reads_back(name)) << std::string(name.begin(), name.end());
    }
  }
}

TEST_P(FatTest, TheTypeIsDecidedByTheClusterCount) {
  EXPECT_EQ(find_in_image(image_, 0, dos_path("\\README.TXT")).type, GetParam().type);
}

TEST_P(FatTest, LookupByShortAndLongNameWithAReasonForEachFailure) {
  struct Case {
    std::string path;
    std::uint16_t error;
    std::uint8_t attributes;  // or the reason, on an error
    std::string reason = "";
  };
  const Case cases[] = {
      {"\\README.TXT", 0, 0x20},
      {"/readme.txt", 0, 0x20},                              // ASCII letters folded
      {"\\README.TXT.", 0, 0x20},                            // a trailing dot ends the name
      {"\\README.", DOS_FILE_NOT_FOUND, 0, "no such file"},  // "NAME." is NAME, no extension
      {"\\SUB", 0, 0x10},
      {"\\SUB\\NOTES.TXT", 0, 0xC1},  // 40h and 80h as stored
      {"\\SUB\\LONGFI~1.TXT", 0, 0x01},
      {"\\SUB\\Long File Name.txt", 0, 0x01},
      {"\\SUB\\LONG FILE NAME.TXT", 0, 0x01},  // equal ignoring the case of ASCII letters
      {"\\SUB\\\xC3\x9Cn\xC3\xAF"
       "code.txt",
       0, 0x02},
      {"\\SUB\\\xC3\xBCn\xC3\xAF"
       "code.txt",
       DOS_FILE_NOT_FOUND, 0, "no such file"},  // only ASCII is folded
      {"\\\xE5LD.TXT", 0, 0x04},                // a real E5h is stored as 05h
      {"\\DELETED.TXT", DOS_FILE_NOT_FOUND, 0, "no such file"},
      {"\\VOLUMELA.BEL", DOS_FILE_NOT_FOUND, 0, "a volume label, not a file"},
      {"\\MISSING.TXT", DOS_FILE_NOT_FOUND, 0, "no such file"},
      {"\\NODIR\\README.TXT", DOS_PATH_NOT_FOUND, 0, "no such directory"},
      {"\\README.TXT\\X", DOS_PATH_NOT_FOUND, 0, "not a directory"},
      {"\\VOLUMELA.BEL\\X", DOS_PATH_NOT_FOUND, 0, "not a directory"},
      {"\\", DOS_PATH_NOT_FOUND, 0, ROOT_REASON},  // the root has no entry
      // The caller applies "." and ".." as steps; handed to a volume they name nothing, and a
      // directory's own dot entries are never matched by name.
      {"\\SUB\\.", DOS_FILE_NOT_FOUND, 0, "no such file"},
      {"\\SUB\\..", DOS_FILE_NOT_FOUND, 0, "no such file"},
      {"\\SUB\\..\\README.TXT", DOS_PATH_NOT_FOUND, 0, "no such directory"},
      {"\\..", DOS_FILE_NOT_FOUND, 0, "no such file"},
  };
  for (const Case& c : cases) {
    const AttributeResult r = get(c.path);
    EXPECT_EQ(r.status.code, c.error) << GetParam().name << " " << c.path;
    if (c.error == 0) {
      EXPECT_EQ(r.attributes, c.attributes) << GetParam().name << " " << c.path;
    } else {
      EXPECT_EQ(r.status.reason, c.reason) << GetParam().name << " " << c.path;
    }
  }
}

TEST_P(FatTest, SetChangesExactlyByteElevenOfTheEntry) {
  for (const auto& [path, entry, request, stored] :
       {std::tuple{"\\README.TXT", readme_, 0x27, 0x27},
        std::tuple{"\\SUB\\long file name.txt", long_, 0x00, 0x00},
        std::tuple{"\\README.TXT", readme_, 0x01, 0x01}}) {
    const auto before = image_.written();
    ASSERT_FALSE(set(path, static_cast<std::uint16_t>(request)).failed()) << path;
    auto after = image_.written();
    EXPECT_EQ(image_.at(entry + 11), stored);
    after.erase(entry + 11);
    auto expected = before;
    expected.erase(entry + 11);
    EXPECT_EQ(after, expected) << path;
  }
  // A directory keeps its 10h.
  ASSERT_FALSE(set("\\SUB", 0x02).failed());
  EXPECT_EQ(get("\\SUB").attributes, 0x12);
}

// A set compares with the byte stored, not the one shown: a value stored already writes nothing
// (a directory's 10h is kept), 40h and 80h are cleared by a set that does not ask for them. One
// opening sets every entry of a directory whose second cluster lies before its first on the disk,
// and its cached listing follows each write.
TEST_P(FatTest, ASetToTheStoredByteWritesNothing) {
  const std::uint32_t low = fat_.allocate();
  const std::uint32_t dir = fat_.mkdir(FatBuilder::kRoot, "SCATTER");
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i + 2 < fat_.entries_per_cluster(); ++i) {
    names.push_back("F" + std::to_string(i) + ".TXT");
    fat_.file(dir, names.back(), 0x20);
  }
  fat_.set_fat(dir, low);  // the chain steps back: dir, then low
  for (std::uint32_t i = 0; i < 3; ++i) {
    names.push_back("G" + std::to_string(i) + ".TXT");
    image_.put(fat_.cluster_offset(low) + std::uint64_t{32} * i, entry_named(names.back(), 0x20));
  }
  FatOpening opened = open_fat(image_, 0);
  ASSERT_TRUE(opened.file_system);
  FatFileSystem& fs = *opened.file_system;
  struct Case {
    std::string path;
    std::uint16_t request;
    int bytes;  // written
    std::uint16_t shown;
  };
  std::vector<Case> cases = {
      {"\\README.TXT", 0x20, 0, 0x20},
      {"\\SUB", 0x00, 0, 0x10},
      {"\\SUB", 0x02, 1, 0x12},
      {"\\SUB", 0x02, 0, 0x12},
      {"\\SUB\\NOTES.TXT", 0x01, 1, 0x01},  // C1h stored
      {"\\SUB\\NOTES.TXT", 0x01, 0, 0x01},
  };
  for (const std::string& name : names) {
    cases.push_back({"\\SCATTER\\" + name, 0x21, 1, 0x21});
    cases.push_back({"\\SCATTER\\" + name, 0x21, 0, 0x21});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.request));
    const int before = image_.byte_writes();
    ASSERT_FALSE(fs.set(dos_path(c.path), c.request).failed());
    ASSERT_FALSE(fs.flush().failed());
    EXPECT_EQ(image_.byte_writes() - before, c.bytes);
    EXPECT_EQ(fs.get(dos_path(c.path)).attributes, c.shown);
    EXPECT_EQ(get(c.path).attributes, c.shown);  // as a fresh opening reads the disk
  }
}

TEST_P(FatTest, SetRefusesWhatTheServiceRefusesAndWritesNothing) {
  const auto before = image_.written();
  for (std::uint16_t bits : {0x08, 0x10, 0x40, 0x80, 0x18, 0x100}) {
    const Status s = set("\\README.TXT", bits);
    EXPECT_EQ(s.code, DOS_ACCESS_DENIED) << bits;
    EXPECT_EQ(s.reason, UNSETTABLE_REASON) << bits;
  }
  EXPECT_EQ(set("\\SUB", 0x10).code, DOS_ACCESS_DENIED);
  const Status label = set("\\VOLUMELA.BEL", 0x01);
  EXPECT_EQ(label.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(label.reason, "a volume label has no attributes to set");
  EXPECT_EQ(set("\\MISSING", 0x01).code, DOS_FILE_NOT_FOUND);
  EXPECT_EQ(set("\\", 0x01).reason, ROOT_REASON);
  EXPECT_EQ(image_.written(), before);
  EXPECT_EQ(get("\\README.TXT").attributes, 0x20);
}

// Names that differ only in case: an entry spelt exactly as typed is taken; otherwise a name that
// more than one entry matches ignoring case is refused, never guessed.
TEST_P(FatTest, CaseTwinsAreTakenOnlyWhenSpeltExactly) {
  const std::uint32_t twins = fat_.mkdir(FatBuilder::kRoot, "TWINS");
  fat_.file(twins, "NOTES.TXT", 0x02);                 // a short name alone
  fat_.file(twins, "NOTES~1.TXT", 0x01, "notes.txt");  // its lower-case twin, as a long name
  fat_.file(twins, "DATAFI~1.TXT", 0x04, "Data File.txt");
  fat_.file(twins, "DATAFI~2.TXT", 0x20, "DATA FILE.TXT");
  const std::uint32_t docs = fat_.mkdir(twins, "DOCS~1", "Docs");
  fat_.file(docs, "A.TXT", 0x01);
  const std::uint32_t upper = fat_.mkdir(twins, "DOCS~2", "DOCS");
  fat_.file(upper, "A.TXT", 0x02);

  struct Case {
    std::string path;
    Spelling spelling;
    std::uint16_t error;
    std::uint8_t attributes;
    std::string reason = "";
  };
  const Case cases[] = {
      {"\\TWINS\\notes.txt", TYPED, 0, 0x01},
      {"\\TWINS\\NOTES.TXT", TYPED, 0, 0x02},  // the short name shown as NAME.EXT
      {"\\TWINS\\Notes.txt", TYPED, DOS_FILE_NOT_FOUND, 0, "2 names match: NOTES.TXT, notes.txt"},
      {"\\TWINS\\NOTES.TXT", FOLDED, DOS_FILE_NOT_FOUND, 0, "2 names match: NOTES.TXT, notes.txt"},
      {"\\TWINS\\notes.txt", FOLDED, DOS_FILE_NOT_FOUND, 0, "2 names match: NOTES.TXT, notes.txt"},
      {"\\TWINS\\notes~1.txt", FOLDED, 0, 0x01},  // one entry only, whatever the case
      {"\\TWINS\\Data File.txt", TYPED, 0, 0x04},
      {"\\TWINS\\DATA FILE.TXT", TYPED, 0, 0x20},
      {"\\TWINS\\data file.txt", TYPED, DOS_FILE_NOT_FOUND, 0,
       "2 names match: Data File.txt, DATA FILE.TXT"},
      {"\\TWINS\\DATA FILE.TXT", FOLDED, DOS_FILE_NOT_FOUND, 0,
       "2 names match: Data File.txt, DATA FILE.TXT"},
      {"\\TWINS\\Docs\\A.TXT", TYPED, 0, 0x01},
      {"\\TWINS\\DOCS\\A.TXT", TYPED, 0, 0x02},
      {"\\TWINS\\docs\\A.TXT", TYPED, DOS_PATH_NOT_FOUND, 0, "2 names match: Docs, DOCS"},
      {"\\TWINS\\DOCS\\A.TXT", FOLDED, DOS_PATH_NOT_FOUND, 0, "2 names match: Docs, DOCS"},
  };
  for (const Case& c : cases) {
    const AttributeResult r = get(c.path, c.spelling);
    const std::string what = std::string(GetParam().name) + " " + c.path +
                             (c.spelling == FOLDED ? " (folded)" : " (as typed)");
    EXPECT_EQ(r.status.code, c.error) << what;
    if (c.error == 0) {
      EXPECT_EQ(r.attributes, c.attributes) << what;
    } else {
      EXPECT_EQ(r.status.reason, c.reason) << what;
    }
  }
  // A refused name writes nothing.
  const auto before = image_.written();
  EXPECT_EQ(set_image_attributes(image_, 0, dos_path("\\TWINS\\NOTES.TXT", FOLDED), 0x01).code,
            DOS_FILE_NOT_FOUND);
  EXPECT_EQ(image_.written(), before);
}

// A walk's listing: files and directories as the lookup names them (a long name over 63
// characters with its short name as the alias); labels and deleted entries are none. Every name
// listed finds its entry.
TEST_P(FatTest, ListsWhatTheLookupFinds) {
  FatOpening opened = open_fat(image_, 0);
  ASSERT_TRUE(opened.file_system) << opened.status.reason;
  FatFileSystem& fs = *opened.file_system;
  auto listed = [&](const std::string& path) {
    std::vector<DirectoryEntry> entries;
    Identity own{};
    const Status s = fs.list(dos_path(path), entries, own);
    EXPECT_FALSE(s.failed()) << path << ": " << s.reason;
    std::vector<std::string> shown;
    for (const DirectoryEntry& e : entries) {
      shown.push_back(e.name + "|" + e.alias + (e.directory ? "|dir" : ""));
      const std::string below = path == "\\" ? path + e.name : path + "\\" + e.name;
      EXPECT_FALSE(fs.get(dos_path(below)).status.failed()) << below;
    }
    return shown;
  };
  EXPECT_EQ(listed("\\"), (std::vector<std::string>{"README.TXT|", "\xE5LD.TXT|", "SUB||dir"}));
  EXPECT_EQ(listed("\\SUB"), (std::vector<std::string>{"Long File Name.txt|", "NOTES.TXT|",
                                                       "\xC3\x9Cn\xC3\xAF"
                                                       "code.txt|"}));
  std::vector<DirectoryEntry> entries;
  Identity own{};
  EXPECT_EQ(fs.list(dos_path("\\README.TXT"), entries, own).reason, "not a directory");
  EXPECT_EQ(fs.list(dos_path("\\NONE"), entries, own).reason, "no such file");
  EXPECT_EQ(fs.list(dos_path("\\VOLUMELA.BEL"), entries, own).reason, "not a directory");
}

// A walk tells a loop by identities: a directory's entry carries the one its own listing gives,
// and a damaged entry that names the directory it stands in, or the root, carries theirs.
TEST_P(FatTest, ADirectorysEntryCarriesTheIdentityOfItsListing) {
  auto back = entry_named("BACK", 0x10);
  const std::uint64_t to_sub = fat_.raw_entry(sub_, back);
  fat_.set_first_cluster(to_sub, sub_);
  const std::uint64_t to_root = fat_.raw_entry(sub_, entry_named("TOP", 0x10));
  fat_.set_first_cluster(to_root, fat_.root_cluster());
  FatOpening opened = open_fat(image_, 0);
  ASSERT_TRUE(opened.file_system) << opened.status.reason;
  FatFileSystem& fs = *opened.file_system;
  auto identities = [&](const std::string& path, Identity& own) {
    std::vector<DirectoryEntry> entries;
    EXPECT_FALSE(fs.list(dos_path(path), entries, own).failed()) << path;
    std::map<std::string, Identity> by_name;
    for (const DirectoryEntry& e : entries)
      by_name[e.name] = e.identity;
    return by_name;
  };
  Identity root{}, sub{};
  const auto in_root = identities("\\", root);
  const auto in_sub = identities("\\SUB", sub);
  EXPECT_NE(root, NO_IDENTITY);
  EXPECT_NE(sub, root);
  EXPECT_EQ(in_root.at("SUB"), sub);
  EXPECT_EQ(in_root.at("README.TXT"), NO_IDENTITY);  // a file
  EXPECT_EQ(in_sub.at("BACK"), sub);
  EXPECT_EQ(in_sub.at("TOP"), root);
}

// A damaged volume may spell a short name that no lookup finds again (a control character, lower
// case): the listing marks it, so that a walk reports it instead of a missing file.
TEST_P(FatTest, ListsNamesNoLookupFindsAsUnnamable) {
  auto control = entry_named("X.TXT", 0x20);
  control[1] = 0x01;
  fat_.raw_entry(sub_, control);
  auto lower = entry_named("LOW.TXT", 0x20);
  lower[0] = 'l';
  fat_.raw_entry(sub_, lower);
  FatOpening opened = open_fat(image_, 0);
  ASSERT_TRUE(opened.file_system) << opened.status.reason;
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(opened.file_system->list(dos_path("\\SUB"), entries, listed).failed());
  std::vector<std::string> unnamable;
  for (const DirectoryEntry& e : entries) {
    if (e.unnamable) {
      unnamable.push_back(e.name);
      EXPECT_TRUE(opened.file_system->find(dos_path("\\SUB\\" + e.name)).status.failed());
    } else {
      EXPECT_FALSE(opened.file_system->find(dos_path("\\SUB\\" + e.name)).status.failed())
          << e.name;
    }
  }
  EXPECT_EQ(unnamable, (std::vector<std::string>{"X\x01.TXT", "lOW.TXT"}));
}

INSTANTIATE_TEST_SUITE_P(Types, FatTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A FAT12 volume that has a file in a subdirectory, and damage written over it.
struct Damaged {
  SparseImage image{kMiB};
  FatBuilder fat{image, Geometry::fat12()};
  std::uint32_t sub = fat.mkdir(FatBuilder::kRoot, "SUB");
  std::uint64_t file = fat.file(sub, "FILE.TXT", 0x20);
  std::uint64_t sub_entry = fat.cluster_offset(2) - std::uint64_t{64} * 32;  // the root's first

  // Fills the rest of SUB's first cluster with deleted entries, so that a search goes on along
  // its chain.
  void fill_sub() {
    auto deleted = entry_named("GONE.TXT", 0x20);
    deleted[0] = 0xE5;
    for (std::uint32_t i = 3; i < fat.entries_per_cluster(); ++i)
      fat.raw_entry(sub, deleted);
  }
};

// Get and set both fail with the damage's reason, and not one byte of the image changes.
void expect_damaged(Damaged& d, const std::string& path, const std::string& reason,
                    const std::string& why) {
  const auto before = d.image.written();
  const AttributeResult got = get_image_attributes(d.image, 0, dos_path(path));
  EXPECT_EQ(got.status.code, DOS_GENERAL_FAILURE) << why;
  EXPECT_EQ(got.status.reason, reason) << why;
  const Status set = set_image_attributes(d.image, 0, dos_path(path), 0x01);
  EXPECT_EQ(set.code, DOS_GENERAL_FAILURE) << why;
  EXPECT_EQ(set.reason, reason) << why;
  EXPECT_EQ(d.image.written(), before) << why;
  EXPECT_EQ(d.image.byte_writes(), 0) << why;
}

// Bytes written over a sound volume, and what the refusal says of them.
struct Patch {
  const char* why;
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
  const char* reason;
};

TEST(FatDamageTest, BadBootSectorsAreRefusedWithTheCheckThatFailed) {
  const Patch patches[] = {
      {"no signature", 510, {0x00}, "not a FAT volume"},
      {"no jump", 0, {0x00}, "not a FAT volume"},
      {"bytes per sector 500", 11, {0xF4, 0x01}, "bytes per sector not 512, 1024, 2048 or 4096"},
      {"cluster size 0", 13, {0}, "sectors per cluster not a power of two up to 128"},
      {"cluster size 3", 13, {3}, "sectors per cluster not a power of two up to 128"},
      {"cluster larger than 32 KiB", 13, {128}, "clusters larger than 32 KiB"},
      {"no reserved sector", 14, {0, 0}, "no reserved sector"},
      {"no FAT", 16, {0}, "no FAT"},
      {"root entries not a whole sector", 17, {65, 0}, "a root directory of part of a sector"},
      {"media byte", 21, {0x12}, "an unknown media byte"},
      {"FAT size 0", 22, {0, 0}, "FAT size 0"},
      {"no sectors", 19, {0, 0}, "no sectors"},
      {"data region at the volume's end",
       19,
       {9, 0},
       "no room for data after the FATs and the root"},
      {"FAT too small for the clusters", 19, {0x00, 0x08}, "a FAT too small for the clusters"},
  };
  for (const Patch& p : patches) {
    Damaged d;
    d.image.put(p.offset, p.bytes);
    const std::string reason = p.reason;
    expect_damaged(d, "\\SUB\\FILE.TXT",
                   reason.starts_with("not ") ? reason : "damaged volume: " + reason, p.why);
  }
}

TEST(FatDamageTest, DirectoryClustersMustBeAllocatedInsideTheVolumeAndNeverLoop) {
  struct Case {
    const char* why;
    std::function<void(Damaged&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"directory cluster out of range",
       [](Damaged& d) { d.fat.set_first_cluster(d.sub_entry, 0xFFF); },
       "directory SUB starts at cluster 4095, outside the volume"},
      {"directory cluster 0", [](Damaged& d) { d.fat.set_first_cluster(d.sub_entry, 0); },
       "directory SUB starts at cluster 0, outside the volume"},
      {"free directory cluster", [](Damaged& d) { d.fat.set_fat(d.sub, 0x000); },
       "directory cluster 3 is marked free"},
      {"reserved directory cluster", [](Damaged& d) { d.fat.set_fat(d.sub, 0x001); },
       "directory cluster 3 is marked reserved"},
      {"bad directory cluster", [](Damaged& d) { d.fat.set_fat(d.sub, 0xFF7); },
       "directory cluster 3 is marked bad"},
      {"a chain to a cluster that does not exist",
       [](Damaged& d) {
         d.fill_sub();
         d.fat.set_fat(d.sub, 0xFF0);
       },
       "a directory chain leads to cluster 4080, outside the volume"},
      {"a chain to a free cluster",
       [](Damaged& d) {
         d.fill_sub();
         d.fat.set_fat(d.sub, 0x100);
       },
       "directory cluster 256 is marked free"},
      {"a chain that loops",
       [](Damaged& d) {
         d.fill_sub();
         d.fat.set_fat(d.sub, d.sub);
       },
       "a directory chain that loops"},
  };
  for (const Case& c : cases) {
    Damaged d;
    c.damage(d);
    // FILE.TXT stands in SUB's first cluster, yet the damage is refused: a lookup reads the
    // whole directory, and every cluster it reads must be sound.
    expect_damaged(d, "\\SUB\\FILE.TXT", std::string("damaged volume: ") + c.reason, c.why);
  }
}

// A directory entry that points into a file's data, where a 32-byte entry was planted (by chance
// or on purpose): it is no directory, and nothing is searched or written there.
TEST(FatDamageTest, ASubdirectoryMustBeginWithItsOwnDotEntries) {
  struct Case {
    const char* why;
    bool plant_dots;  // a copy of a real directory's cluster: dot entries that are not its own
  };
  for (const Case c : {Case{"a planted entry", false}, Case{"a copied directory", true}}) {
    Damaged d;
    const std::uint32_t data = d.fat.allocate();
    const std::uint64_t file_entry = d.fat.file(FatBuilder::kRoot, "DATA.BIN", 0x20);
    d.fat.set_first_cluster(file_entry, data);
    std::uint64_t at = d.fat.cluster_offset(data);
    if (c.plant_dots) {
      for (const char* dot : {".", ".."}) {
        auto e = entry_named(dot, 0x10);
        e[26] = dot[1] == 0 ? static_cast<std::uint8_t>(d.sub) : 0;  // SUB's, not this cluster's
        d.image.put(at, e);
        at += 32;
      }
    }
    d.image.put(at, entry_named("FILE.TXT", 0x20));
    d.fat.set_first_cluster(d.sub_entry, data);
    expect_damaged(d, "\\SUB\\FILE.TXT",
                   "damaged volume: directory SUB does not begin with its \".\" and \"..\"", c.why);
  }
  // ".." must hold the parent's cluster.
  Damaged d;
  const std::uint32_t inner = d.fat.mkdir(d.sub, "INNER");
  d.fat.file(inner, "DEEP.TXT", 0x20);
  ASSERT_FALSE(
      get_image_attributes(d.image, 0, dos_path("\\SUB\\INNER\\DEEP.TXT")).status.failed());
  d.image.put(d.fat.cluster_offset(inner) + 32 + 26, std::vector<std::uint8_t>{0, 0});
  expect_damaged(d, "\\SUB\\INNER\\DEEP.TXT",
                 "damaged volume: directory INNER does not begin with its \".\" and \"..\"",
                 "\"..\" pointing at the root");
}

TEST(FatDamageTest, TheRootChainOfFat32IsCheckedAsAnyDirectory) {
  for (const auto& [value, reason] : {std::pair{0x0u, "directory cluster 2 is marked free"},
                                      std::pair{0x0FFFFFF7u, "directory cluster 2 is marked bad"},
                                      std::pair{0x2u, "a directory chain that loops"}}) {
    SparseImage image(100 * kMiB);
    FatBuilder fat(image, Geometry::fat32_small());
    fat.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
    ASSERT_FALSE(get_image_attributes(image, 0, dos_path("FILE.TXT")).status.failed());
    if (value == 2) {  // the loop needs a search that goes past the first cluster
      auto deleted = entry_named("GONE.TXT", 0x20);
      deleted[0] = 0xE5;
      for (std::uint32_t i = 1; i < fat.entries_per_cluster(); ++i)
        fat.raw_entry(FatBuilder::kRoot, deleted);
    }
    fat.set_fat(2, value);
    const auto before = image.written();
    const AttributeResult got = get_image_attributes(image, 0, dos_path("NOPE.TXT"));
    EXPECT_EQ(got.status.code, DOS_GENERAL_FAILURE) << reason;
    EXPECT_EQ(got.status.reason, std::string("damaged volume: ") + reason);
    EXPECT_TRUE(set_image_attributes(image, 0, dos_path("FILE.TXT"), 0x01).failed()) << reason;
    EXPECT_EQ(image.written(), before) << reason;
  }
}

TEST(FatDamageTest, ADirectoryOfMoreThan65536EntriesIsRefused) {
  SparseImage image(256 * kMiB);
  Geometry g = Geometry::fat16();
  g.sectors_per_cluster = 64;  // 1024 entries a cluster
  g.clusters = 5000;
  FatBuilder fat(image, g);
  const std::uint32_t dir = fat.mkdir(FatBuilder::kRoot, "BIG");
  auto deleted = entry_named("GONE.TXT", 0x20);
  deleted[0] = 0xE5;
  for (std::uint32_t i = 2; i < 65535; ++i)
    fat.raw_entry(dir, deleted);
  fat.file(dir, "LAST.TXT", 0x20);  // the 65536th entry: still inside
  EXPECT_EQ(get_image_attributes(image, 0, dos_path("\\BIG\\LAST.TXT")).attributes, 0x20);
  fat.file(dir, "PAST.TXT", 0x20);  // the 65537th
  const AttributeResult r = get_image_attributes(image, 0, dos_path("\\BIG\\PAST.TXT"));
  EXPECT_EQ(r.status.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(r.status.reason, "damaged volume: a directory of more than 65536 entries");
}

TEST(FatDamageTest, Fat32ShapeChecks) {
  const Patch patches[] = {
      {"version not 0", 42, {1, 0}, "an unknown FAT32 version"},
      {"root cluster 0", 44, {0, 0, 0, 0}, "a root cluster outside the volume"},
      {"root cluster past the end",
       44,
       {0xFF, 0xFF, 0xFF, 0x0F},
       "a root cluster outside the volume"},
      {"active FAT that does not exist", 40, {0x85, 0x00}, "an active FAT that does not exist"},
      {"total sectors 16 set", 19, {0x10, 0x00}, "a 16-bit sector count on FAT32"},
      {"a FAT16 shape with FAT32's cluster count (FAT size 16 set below)",
       17,
       {16, 0},
       "a FAT12/16 boot sector with clusters enough for FAT32"},
  };
  for (const Patch& p : patches) {
    SparseImage image(100 * kMiB);
    FatBuilder fat(image, Geometry::fat32_small());
    fat.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
    ASSERT_FALSE(get_image_attributes(image, 0, dos_path("FILE.TXT")).status.failed());
    image.put(p.offset, p.bytes);
    if (p.offset == 17)  // the FAT32 FAT size as FAT16's, so that only the cluster count is wrong
      image.put(22, std::vector<std::uint8_t>{image.at(36), image.at(37)});
    EXPECT_EQ(get_image_attributes(image, 0, dos_path("FILE.TXT")).status.reason,
              std::string("damaged volume: ") + p.reason)
        << p.why;
  }
  // A FAT32-shaped boot sector with too few clusters for FAT32 (as mkfs.fat -F 32 on 32 MiB).
  SparseImage image(100 * kMiB);
  Geometry few = Geometry::fat32_small();
  few.clusters = 60000;
  FatBuilder fat(image, few);
  fat.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
  const AttributeResult r = get_image_attributes(image, 0, dos_path("FILE.TXT"));
  EXPECT_EQ(r.status.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(r.status.reason, "damaged volume: a FAT32 boot sector with too few clusters for FAT32");
}

// A disk with an MBR: an extended partition 1, a FAT12 volume in partition 2, a FAT16 one in 3.
TEST(FatPartitionTest, TheFirstFatPartitionOrTheOneNamed) {
  SparseImage image(64 * kMiB);
  testing::write_mbr(image, {{0x05, 100, 50}, {0x01, 2048, 8192}, {0x0E, 10240, 40000}});
  testing::write_mbr(image, {}, 100);  // its chain: one record, holding no logical partition
  FatBuilder p2(image, Geometry::fat12(), 2048ull * 512);
  p2.file(FatBuilder::kRoot, "ONE.TXT", 0x01);
  FatBuilder p3(image, Geometry::fat16(), 10240ull * 512);
  p3.file(FatBuilder::kRoot, "TWO.TXT", 0x02);

  auto get = [&](int partition, const char* path) {
    return get_image_attributes(image, partition, dos_path(path));
  };
  EXPECT_EQ(get(0, "\\ONE.TXT").attributes, 0x01);
  EXPECT_EQ(get(2, "\\ONE.TXT").attributes, 0x01);
  EXPECT_EQ(get(3, "\\TWO.TXT").attributes, 0x02);
  EXPECT_EQ(find_in_image(image, 3, dos_path("\\TWO.TXT")).type, FatType::FAT16);
  EXPECT_EQ(get(0, "\\TWO.TXT").status.code, DOS_FILE_NOT_FOUND);
  EXPECT_EQ(get(1, "\\ONE.TXT").status.reason,
            "partition 1 holds no FAT volume: it is an extended partition");
  EXPECT_EQ(get(4, "\\ONE.TXT").status.reason, "partition 4 is empty");
  EXPECT_EQ(get(4, "\\ONE.TXT").status.code, DOS_GENERAL_FAILURE);
  ASSERT_FALSE(set_image_attributes(image, 3, dos_path("\\TWO.TXT"), 0x21).failed());
  EXPECT_EQ(get(3, "\\TWO.TXT").attributes, 0x21);
}

// Partition 1 is 10 sectors long, but its boot sector claims 30000: laid out over them, its root
// directory would be partition 2's. Nothing of partition 2 is read as partition 1's, or written.
TEST(FatPartitionTest, AVolumeLargerThanItsPartitionIsReadOnlyInsideIt) {
  SparseImage image(64 * kMiB);
  testing::write_mbr(image, {{0x01, 2048, 10}, {0x01, 2058, 8192}});
  FatBuilder p2(image, Geometry::fat12(), 2058ull * 512);
  p2.file(FatBuilder::kRoot, "FILE.TXT", 0x20);
  // Partition 2's boot sector, reshaped: 16 sectors a cluster, FATs of 7 sectors (so that the
  // root starts 15 sectors in, at partition 2's root), 30000 sectors in all.
  std::vector<std::uint8_t> boot(512);
  for (std::size_t i = 0; i < boot.size(); ++i)
    boot[i] = image.at(2058ull * 512 + i);
  boot[13] = 16;
  boot[22] = 7;
  boot[19] = 30000 & 0xFF;
  boot[20] = 30000 >> 8;
  image.put(2048ull * 512, boot);

  const std::string larger =
      "the volume is larger than its partition (30000 sectors of 512 "
      "bytes in 10)";
  const auto before = image.written();
  for (int partition : {0, 1}) {
    EXPECT_EQ(get_image_attributes(image, partition, dos_path("\\FILE.TXT")).status.reason,
              "damaged volume: " + larger + "; what this file needs lies beyond it")
        << partition;
    const Status s = set_image_attributes(image, partition, dos_path("\\FILE.TXT"), 0x01);
    EXPECT_EQ(s.code, DOS_ACCESS_DENIED) << partition;
    EXPECT_EQ(s.reason, "damaged volume: " + larger);
    const ImageFileSystem opened = open_image_file_system(image, partition);
    EXPECT_EQ(opened.write_refused, "damaged volume: " + larger) << partition;
    EXPECT_EQ(opened.warnings,
              std::vector<std::string>{"damaged volume: " + larger +
                                       "; the drive is shown, but nothing on it can be set"});
  }
  EXPECT_EQ(image.written(), before);
  EXPECT_EQ(image.byte_writes(), 0);
  EXPECT_EQ(get_image_attributes(image, 2, dos_path("\\FILE.TXT")).attributes, 0x20);
  EXPECT_EQ(open_image_file_system(image, 2).write_refused, "");
  // Only the partition's length refuses it: over 30000 sectors the same bytes are a sound
  // volume, whose root directory is partition 2's.
  testing::write_mbr(image, {{0x01, 2048, 30000}, {0x01, 2058, 8192}});
  EXPECT_EQ(get_image_attributes(image, 1, dos_path("\\FILE.TXT")).attributes, 0x20);
}

// A volume cut short (its partition, or the image, ends before its last sector): what lies inside
// is shown, what lies past is damage for the file that needs it, and no set is made.
TEST(FatPartitionTest, WhatLiesInsideAShortPartitionIsShownAndNothingIsSet) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "a truncated image" : "a short partition");
    const std::uint64_t base = bare ? 0 : 2048ull * 512;
    SparseImage image(base + 409ull * 512);
    FatBuilder fat(image, Geometry::fat12(), base);  // 409 sectors, cluster 2 at sector 9
    const std::uint64_t near = fat.file(FatBuilder::kRoot, "NEAR.TXT", 0x21);
    for (int i = 0; i < 250; ++i)
      (void)fat.allocate();
    const std::uint32_t far = fat.mkdir(FatBuilder::kRoot, "FAR");  // past sector 200
    fat.file(far, "F.TXT", 0x20);
    ASSERT_GT(fat.cluster_offset(far), base + 200ull * 512);
    if (bare) {
      image.truncate(200ull * 512);
    } else {
      testing::write_mbr(image, {{0x01, 2048, 200}});
    }
    const std::string larger = std::string("the volume is larger than ") +
                               (bare ? "the image" : "its partition") +
                               " (409 sectors of 512 bytes in 200)";
    const auto before = image.written();
    const AttributeResult shown = get_image_attributes(image, 0, dos_path("\\NEAR.TXT"));
    EXPECT_FALSE(shown.status.failed()) << shown.status.reason;
    EXPECT_EQ(shown.attributes, 0x21);
    const AttributeResult past = get_image_attributes(image, 0, dos_path("\\FAR\\F.TXT"));
    EXPECT_EQ(past.status.code, DOS_GENERAL_FAILURE);
    EXPECT_EQ(past.status.reason,
              "damaged volume: " + larger + "; what this file needs lies beyond it");
    const Status set = set_image_attributes(image, 0, dos_path("\\NEAR.TXT"), 0x20);
    EXPECT_EQ(set.code, DOS_ACCESS_DENIED);
    EXPECT_EQ(set.reason, "damaged volume: " + larger);
    EXPECT_EQ(open_image_file_system(image, 0).write_refused, "damaged volume: " + larger);
    EXPECT_EQ(image.written(), before);
    EXPECT_EQ(image.byte_writes(), 0);
    EXPECT_EQ(image.at(near + 11), 0x21);
  }
}

TEST(FatPartitionTest, EachWayAPartitionCanFailHasItsReason) {
  struct Case {
    const char* why;
    std::vector<testing::MbrPartition> table;  // none: a bare FAT12 volume
    int partition;
    const char* reason;
  };
  const Case cases[] = {
      {"a number on a bare volume", {}, 1, "the image has no partition table"},
      {"past the end of the image",
       {{0x06, 2048, 8192}, {0x06, 10240, 200000}},
       2,
       "damaged volume: partition 2 reaches past the end of the image"},
      {"the first candidate past the end",
       {{0x06, 130000, 8192}},
       0,
       "damaged volume: partition 1 reaches past the end of the image"},
      {"no FAT volume anywhere", {{0x83, 2048, 8192}}, 0, "no partition holds a FAT volume"},
      {"an ext4 file system",
       {{0x83, 2048, 8192}},
       1,
       "partition 1 holds no FAT volume: it holds an ext4 file system"},
      {"zeros",
       {{0x83, 2048, 8192}, {0x0C, 10240, 8192}},
       2,
       "partition 2 holds no FAT volume: its first sectors are zero"},
      // A protective MBR with no GPT behind it.
      {"a GPT disk",
       {{0xEE, 1, 100000}},
       0,
       "damaged partition table: no GPT header in LBA 1 (no signature \"EFI PART\" at byte 512 "
       "or 4096)"},
      {"a GPT disk's partition",
       {{0xEE, 1, 100000}},
       1,
       "damaged partition table: no GPT header in LBA 1 (no signature \"EFI PART\" at byte 512 "
       "or 4096)"},
  };
  for (const Case& c : cases) {
    SparseImage image(64 * kMiB);  // 131072 sectors
    if (c.table.empty()) {
      FatBuilder bare(image, Geometry::fat12());
    } else {
      testing::write_mbr(image, c.table);
      image.put(2048ull * 512 + 1080, std::vector<std::uint8_t>{0x53, 0xEF});
      image.put(2048ull * 512 + 1024 + 96, std::vector<std::uint8_t>{0x40});  // extents
    }
    const AttributeResult r = get_image_attributes(image, c.partition, dos_path("\\A.TXT"));
    EXPECT_EQ(r.status.code, DOS_GENERAL_FAILURE) << c.why;
    EXPECT_EQ(r.status.reason, c.reason) << c.why;
  }
}

// The cost of a lookup follows the path, not the volume.
TEST(FatCostTest, ALookupInAFourGibibyteVolumeReadsLittle) {
  SparseImage image(4ull << 30);
  Geometry g = Geometry::fat32_small();
  g.sectors_per_cluster = 8;
  g.clusters = 1046000;
  FatBuilder fat(image, g);
  const std::uint32_t a = fat.mkdir(FatBuilder::kRoot, "A");
  const std::uint32_t b = fat.mkdir(a, "B");
  fat.file(b, "FILE.TXT", 0x20);
  const std::uint64_t before = image.bytes_read();
  EXPECT_EQ(get_image_attributes(image, 0, dos_path("\\A\\B\\FILE.TXT")).attributes, 0x20);
  EXPECT_LT(image.bytes_read() - before, 64u * 1024);
}

// The entry points a fuzzer calls: image bytes and a path, with no write when the lookup fails.
TEST(FatMemoryImageTest, ARandomImageIsRefusedWithoutAWrite) {
  std::vector<std::uint8_t> bytes(8192);
  std::uint32_t x = 12345;
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  MemoryImage image{std::span<std::uint8_t>(bytes)};
  const Status s = set_image_attributes(image, 0, dos_path("\\A.TXT"), 0x01);
  EXPECT_EQ(s.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(s.reason, "not a FAT volume");
  EXPECT_EQ(image.writes(), 0);
  const std::vector<std::uint8_t> none;
  MemoryImage empty{std::span<const std::uint8_t>(none)};
  EXPECT_EQ(get_image_attributes(empty, 0, dos_path("\\A.TXT")).status.reason, "an empty image");
}

TEST(FatMemoryImageTest, AWriteTheDeviceRefusesIsAccessDeniedWithItsReason) {
  SparseImage sparse(kMiB);
  FatBuilder fat(sparse, Geometry::fat12());
  fat.file(FatBuilder::kRoot, "A.TXT", 0x20);
  std::vector<std::uint8_t> bytes(sparse.size());
  for (const auto& [offset, value] : sparse.written())
    bytes[offset] = value;
  MemoryImage image{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(get_image_attributes(image, 0, dos_path("\\A.TXT")).attributes, 0x20);
  const Status s = set_image_attributes(image, 0, dos_path("\\A.TXT"), 0x01);
  EXPECT_EQ(s.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(s.reason,
            "the changes could not be written: the image is read-only; the entry set last is not "
            "on the disk");
}

// Counts the writes that reach the device, each with where it began and how long it was.
class CountingImage : public SparseImage {
 public:
  using SparseImage::SparseImage;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(offset, bytes.size());
    return !refuse && SparseImage::write(offset, bytes);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  bool refuse = false;
};

// A directory of 20 files in one cluster of four sectors: F0 to F13 share its first sector with
// the dot entries, F14 to F19 lie in the second.
class FatSectorTest : public ::testing::Test {
 protected:
  FatSectorTest() : image_(64 * kMiB), fat_(image_, Geometry::fat16()) {
    dir_ = fat_.mkdir(FatBuilder::kRoot, "DIR");
    for (int i = 0; i < 20; ++i)
      offsets_.push_back(fat_.file(dir_, "F" + std::to_string(i) + ".TXT", 0x20));
    opened_.emplace(open_fat(image_, 0));
  }
  FatFileSystem& fs() { return *opened_->file_system; }
  std::string name(int i) const { return "\\DIR\\F" + std::to_string(i) + ".TXT"; }
  // As a fresh opening reads the disk.
  std::uint16_t on_disk(int i) {
    return get_image_attributes(image_, 0, dos_path(name(i))).attributes;
  }

  CountingImage image_;
  FatBuilder fat_;
  std::uint32_t dir_ = 0;
  std::vector<std::uint64_t> offsets_;
  std::optional<FatOpening> opened_;
};

// A walk's entries are taken by their handles: what lies in a wide folder is never read whole to
// reach one of them, a subdirectory of it included, and the handle finds the entry even where
// the name beside it would not.
TEST(FatHeldTest, AHeldEntryIsReadWhereItLiesAndNotLookedUpByName) {
  SparseImage image(64 * kMiB);
  FatBuilder fat(image, Geometry::fat16());
  const std::uint32_t wide = fat.mkdir(FatBuilder::kRoot, "WIDE");
  for (int i = 0; i < 300; ++i)
    fat.file(wide, "F" + std::to_string(i) + ".TXT", 0x20);
  const std::uint32_t sub = fat.mkdir(wide, "SUB");
  fat.file(sub, "LEAF.TXT", 0x21);
  FatOpening opened = open_fat(image, 0);
  ASSERT_TRUE(opened.file_system);
  FatFileSystem& fs = *opened.file_system;
  std::vector<DirectoryEntry> entries;
  Identity listed;
  ASSERT_FALSE(fs.list(dos_path("\\WIDE"), entries, listed).failed());
  ASSERT_EQ(entries.size(), 301u);
  const DirectoryEntry& held_sub = entries.back();
  ASSERT_EQ(held_sub.name, "SUB");
  ASSERT_NE(held_sub.handle, 0u);

  const std::uint64_t before = image.bytes_read();
  DosPath path = dos_path("\\WIDE\\SUB");
  path.held = held_sub.handle;
  ASSERT_FALSE(fs.list(path, entries, listed).failed());
  ASSERT_EQ(entries.size(), 1u);
  DosPath leaf = dos_path("\\WIDE\\SUB\\NOT-ITS.NAM");
  leaf.held = entries[0].handle;
  EXPECT_EQ(fs.get(leaf).attributes, 0x21);
  ASSERT_FALSE(fs.set(leaf, 0x01).failed());
  ASSERT_FALSE(fs.flush().failed());
  // WIDE's 302 entries take 19 sectors; SUB's entry, SUB's cluster of 4 beside WIDE's last and
  // LEAF's entry in it take one read of 4096 bytes, and the FAT two sectors.
  EXPECT_LE(image.bytes_read() - before, 4096u + 2 * 512u);
  EXPECT_EQ(get_image_attributes(image, 0, dos_path("\\WIDE\\SUB\\LEAF.TXT")).attributes, 0x01);
}

TEST_F(FatSectorTest, SetsInSectorsSideBySideReachTheDiskInOneWriteOfTheBytesChanged) {
  ASSERT_TRUE(opened_->file_system);
  ASSERT_EQ(offsets_[14] % 512, 0u);  // F14 begins the second sector
  for (int i : {3, 0, 13})
    ASSERT_FALSE(fs().set(dos_path(name(i)), 0x01).failed()) << i;
  EXPECT_TRUE(image_.writes.empty());
  EXPECT_EQ(on_disk(3), 0x20);
  // The run sees its own sets, by name and in a listing read since.
  EXPECT_EQ(fs().get(dos_path(name(13))).attributes, 0x01);
  std::vector<DirectoryEntry> entries;
  Identity listed;
  ASSERT_FALSE(fs().list(dos_path("\\DIR"), entries, listed).failed());
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(fs().get(dos_path(name(0))).attributes, 0x01);

  // A set in the sector just after joins them.
  ASSERT_FALSE(fs().set(dos_path(name(15)), 0x02).failed());
  EXPECT_TRUE(image_.writes.empty());
  EXPECT_EQ(fs().get(dos_path(name(15))).attributes, 0x02);
  // A set elsewhere (DIR's own entry, in the root directory) writes them first: from F0's byte 11
  // to F15's.
  ASSERT_FALSE(fs().set(dos_path("\\DIR"), 0x02).failed());
  ASSERT_EQ(image_.writes.size(), 1u);
  EXPECT_EQ(image_.writes[0], std::make_pair(offsets_[0] + 11, std::size_t{15 * 32 + 1}));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(on_disk(i), i == 0 || i == 3 || i == 13 ? 0x01 : i == 15 ? 0x02 : 0x20) << i;
  ASSERT_FALSE(fs().flush().failed());
  ASSERT_EQ(image_.writes.size(), 2u);
  EXPECT_EQ(image_.writes[1].second, std::size_t{1});
  EXPECT_EQ(get_image_attributes(image_, 0, dos_path("\\DIR")).attributes, 0x12);
  EXPECT_FALSE(fs().flush().failed());
  EXPECT_EQ(image_.writes.size(), 2u);  // nothing more to write
}

TEST_F(FatSectorTest, AWriteThatFailsRefusesEverySetAfterItAndTheFlush) {
  ASSERT_TRUE(opened_->file_system);
  ASSERT_FALSE(fs().set(dos_path(name(1)), 0x01).failed());
  ASSERT_FALSE(fs().set(dos_path(name(3)), 0x01).failed());
  image_.refuse = true;
  const std::string reason = "the changes could not be written: ";
  const Status next = fs().set(dos_path("\\DIR"), 0x01);  // in the root directory
  EXPECT_EQ(next.code, DOS_ACCESS_DENIED);
  EXPECT_EQ(next.reason.substr(0, reason.size()), reason);
  // The two sets told done before are not on the disk, and the reason says so.
  EXPECT_TRUE(next.reason.ends_with("; the 2 entries set last are not on the disk")) << next.reason;
  image_.refuse = false;
  EXPECT_EQ(fs().set(dos_path(name(2)), 0x01).reason, next.reason);
  EXPECT_EQ(fs().flush().reason, next.reason);
  EXPECT_EQ(image_.writes.size(), 1u);  // only the one refused
  // What the disk holds, not what the run could not write.
  EXPECT_EQ(fs().get(dos_path(name(1))).attributes, 0x20);
  EXPECT_EQ(on_disk(1), 0x20);
  EXPECT_EQ(on_disk(3), 0x20);
}

TEST_F(FatSectorTest, AFailedWriteOverSeveralSectorsDoesNotSayWhichReachedTheDisk) {
  ASSERT_TRUE(opened_->file_system);
  ASSERT_FALSE(fs().set(dos_path(name(1)), 0x01).failed());
  ASSERT_FALSE(fs().set(dos_path(name(15)), 0x01).failed());  // in the sector just after
  image_.refuse = true;
  const Status next = fs().set(dos_path("\\DIR"), 0x01);
  EXPECT_EQ(next.code, DOS_ACCESS_DENIED);
  // A device may have written the first sector before it failed on the second.
  EXPECT_TRUE(next.reason.ends_with("; the 2 entries set last may not be on the disk"))
      << next.reason;
  EXPECT_EQ(fs().flush().reason, next.reason);
}

TEST_F(FatSectorTest, ASectorChangedOnTheDiskBeforeItsWriteIsNotWritten) {
  ASSERT_TRUE(opened_->file_system);
  ASSERT_FALSE(fs().set(dos_path(name(1)), 0x01).failed());
  image_.put(offsets_[5] + 28, std::vector<std::uint8_t>{7});  // F5's size, by another program
  const Status s = fs().flush();
  EXPECT_EQ(s.code, DOS_GENERAL_FAILURE);
  EXPECT_EQ(s.reason,
            "the changes could not be written: the directory changed on the disk before they "
            "could be written; the entry set last is not on the disk");
  EXPECT_TRUE(image_.writes.empty());
  EXPECT_EQ(on_disk(1), 0x20);
}

}  // namespace
}  // namespace attrbyte::storage
