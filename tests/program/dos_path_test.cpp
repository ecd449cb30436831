/*
 * Checks how a DOS path without its drive letter is split into components, given the drive's
 * current directory and whether it is the host's current drive. The host flag decides whether "."
 * and ".." are resolved during the split or kept as components. split_drive, which takes the
 * letter off beforehand, is checked at the end.
 */
#include "program/dos_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attrbyte::program {
namespace {

using Parts = std::vector<std::string>;

// "." and ".." are steps: applied at once on a mapped drive, never above its root; left to the
// host on its current drive, where a trailing separator asks for a directory.
TEST(DosPathTest, DotStepsOnAMappedDriveAndOnTheHostsCurrentDrive) {
  struct Case {
    std::string rest;
    bool host;
    Parts parts;
    bool from_root;
  };
  const CurrentDirectory none;
  // With an empty current directory, a mapped drive's path counts from the root even when it is
  // "". On the host's drive only a leading separator does that.
  const Case cases[] = {
      {"\\SUB\\F.TXT", false, {"SUB", "F.TXT"}, true},
      {"SUB/F.TXT", false, {"SUB", "F.TXT"}, true},
      {"\\SUB\\.", false, {"SUB"}, true},
      {"\\SUB\\..", false, {}, true},
      {"\\..\\..\\SUB", false, {"SUB"}, true},  // never above the root
      {"\\SUB\\\\F\\", false, {"SUB", "F"}, true},
      {"\\", false, {}, true},
      {"", false, {}, true},
      {"SUB\\..\\F", true, {"SUB", "..", "F"}, false},
      {"../F", true, {"..", "F"}, false},
      {"F/", true, {"F", "."}, false},
      {"/tmp//x", true, {"tmp", "x"}, true},
      {"/", true, {}, true},
      {".", true, {"."}, false},
  };
  for (const Case& c : cases) {
    const storage::DosPath p = parse_dos_path(c.rest, none, c.host, storage::Spelling::AS_TYPED);
    EXPECT_EQ(p.components, c.parts) << c.rest;
    EXPECT_EQ(p.from_root, c.from_root) << c.rest;
  }
}

TEST(DosPathTest, RelativePathsStartAtTheDrivesCurrentDirectory) {
  const CurrentDirectory deep{{"A", "B"}, false};
  // A, B, C is cut back to A, B by ".." before D is added.
  EXPECT_EQ(parse_dos_path("C\\..\\D", deep, false, storage::Spelling::AS_TYPED).components,
            (Parts{"A", "B", "D"}));
  // A leading separator discards the current directory, leaving D alone.
  EXPECT_EQ(parse_dos_path("\\D", deep, false, storage::Spelling::AS_TYPED).components,
            (Parts{"D"}));
  const CurrentDirectory host{{"srv", "share"}, true};
  const storage::DosPath p = parse_dos_path("f.txt", host, true, storage::Spelling::FOLDED);
  EXPECT_EQ(p.components, (Parts{"srv", "share", "f.txt"}));
  // "f.txt" has no leading separator; from_root comes from the current directory it is joined to.
  EXPECT_TRUE(p.from_root);
  EXPECT_EQ(p.spelling, storage::Spelling::FOLDED);
  EXPECT_EQ(split_drive("x:\\A"), (std::pair<char, std::string_view>{'X', "\\A"}));
  // A digit is no drive letter, so the first member is 0.
  EXPECT_EQ(split_drive("1:A").first, 0);
}

}  // namespace
}  // namespace attrbyte::program
