#include "storage/host/host_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "program/dos_path.hpp"
#include "storage/host/dosattrib.hpp"
#include "support/file_id.hpp"

namespace attrbyte::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
using attrbyte::testing::FileId;
using attrbyte::testing::id_of;

Bytes bytes(std::span<const std::uint8_t> b) {
  return Bytes(b.begin(), b.end());
}

// Records kept in memory by file, with reads and writes that fail as a file system, a device or
// the file's permissions make them fail. Every write is logged by the file it reached.
class FakeStore : public AttributeStore {
 public:
  std::map<FileId, Bytes> blobs;
  int read_error = 0;
  int write_error = 0;
  std::vector<FileId> written;
  int reads = 0;

  Read read(int fd) override {
    ++reads;
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << "a record is read from a link";
    if (read_error != 0) return {read_error, {}};
    const auto b = blobs.find(id_of(fd));
    if (b == blobs.end()) return {ENODATA, {}};
    return {0, b->second};
  }
  int write(int fd, std::span<const std::uint8_t> blob) override {
    written.push_back(id_of(fd));
    if (write_error != 0) return write_error;
    blobs[id_of(fd)] = bytes(blob);
    return 0;
  }
};

DosPath on_drive(std::string_view rest, Spelling spelling = Spelling::AS_TYPED) {
  return program::parse_dos_path(rest, {}, false, spelling);
}

DosPath on_current(std::string_view rest) {
  return program::parse_dos_path(rest, {}, true, Spelling::AS_TYPED);
}

// What a path leads to: the file below the temporary tree, or a refusal.
struct Expect {
  std::uint16_t code;
  std::string reason;
  std::string target;  // below the tree; for code 0 only
};

Expect found(std::string target) {
  return {0, "", std::move(target)};
}

// A temporary tree: the mapped directory share/, and around it the files a link must not reach.
class HostDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/attrbyte-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tree_ = pattern;
    for (const char* dir : {"outside", "shareX", "share/dir", "share/sub", "share/Pair",
                            "share/PAIR", "share/.dotdir"})
      std::filesystem::create_directories(path(dir));
    for (const char* file : {"outside/secret.txt", "shareX/secret.txt", "share/file.txt",
                             "share/.profile", "share/dir/Notes.TXT", "share/dir/twin",
                             "share/dir/TWIN", "share/sub/in.txt", "share/Pair/f", "share/PAIR/f"})
      std::ofstream(path(file)) << "x";
    drive_ = HostDirectory::mapped('X', path("share"), store_);
  }
  void TearDown() override { std::filesystem::remove_all(tree_); }

  std::string path(const std::string& below) const { return tree_ + "/" + below; }
  void link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  Bytes& record(const std::string& below) { return store_.blobs[id_of(path(below))]; }
  // See ASetWritesOnlyTheFileItsGetFound; `probed`: the file system is asked what it is.
  void sets_only_the_file_found(bool probed);

  // Gets and sets the path: both reach the expected file, the set writing to it alone, or both
  // fail with the expected code and reason and write nothing. No file has a record before, so
  // the set has something to change.
  void check(Volume& drive, const DosPath& dos, const Expect& e, const std::string& what) {
    store_.blobs.clear();
    store_.written.clear();
    const AttributeResult got = drive.get(dos);
    const Status set = drive.set(dos, 0x01);
    EXPECT_EQ(got.status.code, e.code) << what << ": " << got.status.reason;
    EXPECT_EQ(got.status.reason, e.reason) << what;
    EXPECT_EQ(set.code, e.code) << what << ": " << set.reason;
    EXPECT_EQ(set.reason, e.reason) << what;
    if (e.code == 0) {
      EXPECT_EQ(store_.written, std::vector<FileId>{id_of(path(e.target))}) << what;
    } else {
      EXPECT_TRUE(store_.written.empty()) << what;
    }
  }

  std::string tree_;
  FakeStore store_;
  std::unique_ptr<HostDirectory> drive_;
};

TEST_F(HostDirectoryTest, GetReportsWhatADefaultSambaShareReports) {
  struct Case {
    std::string dos_path;
    std::string stored_on;  // below the tree: the file given `stored`, or none
    Bytes stored;
    std::uint16_t attributes;
  };
  const auto v5 = [](std::uint32_t attributes) {
    return bytes(encode_dosattrib_v5(attributes, 1));
  };
  link(".profile", "share/shown");
  link("file.txt", "share/.dotlink");
  const std::vector<Case> cases = {
      {"\\FILE.TXT", "", {}, 0x00},
      {"\\FILE.TXT", "share/file.txt", v5(0xFF), 0x27},  // 08h, 10h, 40h, 80h are not kept
      {"\\FILE.TXT", "share/file.txt", v5(0x10), 0x00},  // a stored 10h makes no directory
      {"\\FILE.TXT", "share/file.txt", {'0', 'x', '2', '1'}, 0x21},
      {"\\DIR", "", {}, 0x10},
      {"\\DIR", "share/dir", v5(0x12), 0x12},
      {"\\.PROFILE", "", {}, 0x02},  // hidden by the name on disk, ".profile"
      {"\\.DOTDIR", "", {}, 0x12},
      // A link is hidden by its own name, as a share shows it, not by its target's.
      {"\\SHOWN", "", {}, 0x00},
      {"\\.DOTLINK", "", {}, 0x02},
  };
  for (const Case& c : cases) {
    store_.blobs.clear();
    if (!c.stored_on.empty()) record(c.stored_on) = c.stored;
    const AttributeResult got = drive_->get(on_drive(c.dos_path));
    EXPECT_FALSE(got.status.failed()) << c.dos_path << ": " << got.status.reason;
    EXPECT_EQ(got.attributes, c.attributes) << c.dos_path;
  }
}

TEST_F(HostDirectoryTest, SetWritesOneVersionFiveBlobAndKeepsWhatItMust) {
  const std::string file = path("share/file.txt");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_FALSE(drive_->set(on_drive("\\FILE.TXT"), 0x21).failed());
  DecodedDosAttrib decoded = decode_dosattrib(record("share/file.txt"));
  ASSERT_TRUE(decoded) << decoded.problem;
  EXPECT_EQ(decoded->version, 5);
  EXPECT_EQ(decoded->attributes, 0x21u);
  // No record before: the create time is the oldest of the file's times.
  const struct timespec oldest =
      std::min({before.st_atim, before.st_mtim, before.st_ctim}, [](const auto& a, const auto& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
      });
  EXPECT_EQ(decoded->create_time, nttime_from_unix(oldest.tv_sec, oldest.tv_nsec));

  // A readable old record keeps its create time and its bits above FFh; the byte is replaced.
  record("share/file.txt") = bytes(encode_dosattrib_v5(0x12C1, 0x0123456789ABCDEFull));
  ASSERT_FALSE(drive_->set(on_drive("\\FILE.TXT"), 0x04).failed());
  decoded = decode_dosattrib(record("share/file.txt"));
  ASSERT_TRUE(decoded) << decoded.problem;
  EXPECT_EQ(decoded->attributes, 0x1204u);
  EXPECT_EQ(decoded->create_time, 0x0123456789ABCDEFull);

  ASSERT_FALSE(drive_->set(on_drive("\\DIR"), 0x02).failed());
  EXPECT_EQ(decode_dosattrib(record("share/dir"))->attributes, 0x12u);  // a directory keeps 10h

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);  // permissions are never touched
}

TEST_F(HostDirectoryTest, SetRefusesBitsItCannotStoreBeforeLookingAtThePath) {
  for (std::uint16_t bits : {0x08, 0x10, 0x40, 0x80, 0x31, 0x100}) {
    for (const char* dos_path : {"\\FILE.TXT", "\\MISSING", "\\"}) {
      const Status s = drive_->set(on_drive(dos_path), bits);
      EXPECT_EQ(s.code, DOS_ACCESS_DENIED) << bits << " " << dos_path;
      EXPECT_EQ(s.reason, UNSETTABLE_REASON) << bits << " " << dos_path;
    }
  }
  EXPECT_TRUE(store_.written.empty());
}

TEST_F(HostDirectoryTest, WriteErrorsAreRefusalsWithTheirReason) {
  const std::pair<int, std::string> cases[] = {
      {ENOTSUP, "this file system keeps no user extended attributes"},
      {EROFS, "read-only file system"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {ENOSPC, "no space left on device"},
      {EDQUOT, "disk quota exceeded"},
  };
  for (const auto& [error, reason] : cases) {
    store_.write_error = error;
    const Status s = drive_->set(on_drive("\\FILE.TXT"), 0x01);
    EXPECT_EQ(s.code, DOS_ACCESS_DENIED) << reason;
    EXPECT_EQ(s.reason, reason);
  }
  EXPECT_TRUE(store_.blobs.empty());
}

// A record that cannot be read is never taken for none: a set over it would lose it.
TEST_F(HostDirectoryTest, ARecordThatCannotBeReadFailsGetAndSetAndIsNeverWritten) {
  const std::pair<int, std::string> errors[] = {
      {EACCES, "permission denied"},  // a file its user may write but not read
      {EIO, "input/output error"},
      {ENOTSUP, "this file system keeps no user extended attributes"},
  };
  const Bytes kept = bytes(encode_dosattrib_v5(0x21, 1));
  for (const auto& [error, reason] : errors) {
    record("share/file.txt") = kept;
    store_.read_error = error;
    store_.written.clear();
    const AttributeResult got = drive_->get(on_drive("\\FILE.TXT"));
    EXPECT_EQ(got.status.code, DOS_ACCESS_DENIED) << reason;
    EXPECT_EQ(got.status.reason, reason);
    const Status set = drive_->set(on_drive("\\FILE.TXT"), 0x02);
    EXPECT_EQ(set.code, DOS_ACCESS_DENIED) << reason;
    EXPECT_EQ(set.reason, reason);
    EXPECT_TRUE(store_.written.empty()) << reason;
    EXPECT_EQ(record("share/file.txt"), kept) << reason;
  }

  store_.read_error = 0;
  struct Undecodable {
    Bytes blob;
    std::string problem;
  };
  const std::vector<Undecodable> undecodable = {
      {{0, 0, 6, 0, 6, 0, 0, 0, 0x11, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "version 6"},
      {{0, 0, 4, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "version 4 with switch 5"},
      {Bytes(kept.begin(), kept.end() - 1), "truncated"},
      {{'z', 'z'}, "not a hexadecimal text"},
      {{}, "empty"},
  };
  for (const Undecodable& u : undecodable) {
    record("share/file.txt") = u.blob;
    store_.written.clear();
    const std::string reason = "the DOS attribute record cannot be read (" + u.problem + ")";
    const AttributeResult got = drive_->get(on_drive("\\FILE.TXT"));
    EXPECT_EQ(got.status.code, DOS_GENERAL_FAILURE) << u.problem;
    EXPECT_EQ(got.status.reason, reason);
    const Status set = drive_->set(on_drive("\\FILE.TXT"), 0x02);
    EXPECT_EQ(set.code, DOS_GENERAL_FAILURE) << u.problem;
    EXPECT_EQ(set.reason, reason + "; remove or repair it, e.g. with setfattr -x user.DOSATTRIB");
    EXPECT_TRUE(store_.written.empty()) << u.problem;
    EXPECT_EQ(record("share/file.txt"), u.blob) << u.problem;
  }
}

TEST_F(HostDirectoryTest, NamesMatchExactlyFirstThenIgnoringCaseAndNeverByGuessing) {
  struct Case {
    std::string dos_path;
    Spelling spelling;
    Expect expect;
  };
  const std::string twins = ambiguous_reason({"TWIN", "twin"});
  const std::string pairs = ambiguous_reason({"PAIR", "Pair"});
  const std::vector<Case> cases = {
      {"\\DIR\\NOTES.TXT", Spelling::AS_TYPED, found("share/dir/Notes.TXT")},
      {"dir/notes.txt", Spelling::AS_TYPED, found("share/dir/Notes.TXT")},
      {"\\DIR\\NOTES.TXT", Spelling::FOLDED, found("share/dir/Notes.TXT")},
      {"\\dir\\twin", Spelling::AS_TYPED, found("share/dir/twin")},  // the exact name first
      {"\\DIR\\TWIN", Spelling::AS_TYPED, found("share/dir/TWIN")},
      {"\\DIR\\Twin", Spelling::AS_TYPED, {DOS_FILE_NOT_FOUND, twins, ""}},
      // Its case means nothing: the exact TWIN is one of two candidates.
      {"\\DIR\\TWIN", Spelling::FOLDED, {DOS_FILE_NOT_FOUND, twins, ""}},
      {"\\Pair\\F", Spelling::AS_TYPED, found("share/Pair/f")},
      {"\\pair\\f", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, pairs, ""}},
      {"\\PAIR\\F", Spelling::FOLDED, {DOS_PATH_NOT_FOUND, pairs, ""}},
      {"\\..\\..\\DIR\\..\\FILE.TXT", Spelling::AS_TYPED, found("share/file.txt")},
      {"\\SUB\\.", Spelling::AS_TYPED, found("share/sub")},
      {"\\NODIR\\FILE.TXT", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, "no such directory", ""}},
      {"\\FILE.TXT\\X", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, "not a directory", ""}},
      {"\\MISSING", Spelling::AS_TYPED, {DOS_FILE_NOT_FOUND, "no such file", ""}},
      {"\\", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
      {"\\.", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
      {"\\SUB\\..", Spelling::AS_TYPED, {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
  };
  for (const Case& c : cases)
    check(*drive_, on_drive(c.dos_path, c.spelling), c.expect,
          c.dos_path + (c.spelling == Spelling::FOLDED ? " folded" : ""));
}

TEST_F(HostDirectoryTest, LinksOnAMappedDriveAreFollowedOnlyWhileTheyStayInside) {
  const Expect outside = {DOS_ACCESS_DENIED, "leads outside drive X:", ""};
  const Expect loop = {DOS_FILE_NOT_FOUND, "too many levels of symbolic links", ""};
  link("../outside/secret.txt", "share/file_out");
  link(path("outside/secret.txt"), "share/abs_out");
  link("../outside", "share/dir_out");
  link(path("outside"), "share/abs_dir_out");
  link("chain2", "share/chain1");
  link("sub/../file_out", "share/chain2");  // ends on a link that leads out
  link("../../outside/secret.txt", "share/sub/deep_out");
  link(path("shareX/secret.txt"), "share/sibling");  // shares the drive's name as a prefix
  link("/", "share/slash");
  link("../share/file.txt", "share/back_in");  // climbs above the root, even to come back
  link("loop2", "share/loop1");
  link("loop1", "share/loop2");
  link("sub", "share/sub_link");
  link(path("share/sub/in.txt"), "share/abs_in");
  link(path("share/sub"), "share/abs_dir_in");
  link("chain_in2", "share/chain_in1");
  link("sub_link/in.txt", "share/chain_in2");
  link("..", "share/sub/up");
  link("../file.txt", "share/sub/up_file");
  link(".", "share/self");
  link("SUB/in.txt", "share/case_link");  // a link's target is a host path: no case is ignored
  link(path("share/file.txt"), "share/sub/abs_up");  // absolute: walked again from the root
  link("sub/missing", "share/dangling");
  // Forty links on one path are followed, as Linux follows them; the forty-first is refused.
  for (int i = 1; i <= 40; ++i)
    link(i == 40 ? "file.txt" : "c" + std::to_string(i + 1), "share/c" + std::to_string(i));
  link("c1", "share/c0");
  link("file.txt", "share/file_link");
  const std::pair<std::string, Expect> cases[] = {
      {"\\FILE_OUT", outside},
      {"\\ABS_OUT", outside},
      {"\\DIR_OUT\\SECRET.TXT", outside},
      {"\\ABS_DIR_OUT\\SECRET.TXT", outside},
      {"\\CHAIN1", outside},
      {"\\SUB\\DEEP_OUT", outside},
      {"\\SIBLING", outside},
      {"\\SLASH\\ETC", outside},
      {"\\BACK_IN", outside},
      {"\\SUB_LINK\\UP\\FILE_OUT", outside},
      {"\\LOOP1", loop},
      {"\\C0", loop},
      {"\\C1", found("share/file.txt")},
      {"\\SUB\\ABS_UP", found("share/file.txt")},
      {"\\SUB_LINK\\IN.TXT", found("share/sub/in.txt")},
      {"\\ABS_IN", found("share/sub/in.txt")},
      {"\\ABS_DIR_IN\\IN.TXT", found("share/sub/in.txt")},
      {"\\CHAIN_IN1", found("share/sub/in.txt")},
      {"\\SUB\\UP\\FILE.TXT", found("share/file.txt")},
      {"\\SUB\\UP_FILE", found("share/file.txt")},
      {"\\SUB\\UP", {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},  // the root, reached through a link
      {"\\SELF", {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
      {"\\SELF\\SELF\\SUB\\IN.TXT", found("share/sub/in.txt")},
      {"\\CASE_LINK", {DOS_PATH_NOT_FOUND, "no such directory", ""}},
      {"\\DANGLING", {DOS_FILE_NOT_FOUND, "no such file", ""}},
      {"\\FILE_LINK\\X", {DOS_PATH_NOT_FOUND, "not a directory", ""}},
  };
  for (const auto& [dos_path, expect] : cases)
    check(*drive_, on_drive(dos_path), expect, dos_path);

  // Mapped through a link of its own, the drive's root is its canonical directory.
  link("share", "alias");
  auto alias = HostDirectory::mapped('Y', path("alias"), store_);
  check(*alias, on_drive("\\ABS_IN"), found("share/sub/in.txt"), "Y:\\ABS_IN");
  check(*alias, on_drive("\\FILE_OUT"), {DOS_ACCESS_DENIED, "leads outside drive Y:", ""},
        "Y:\\FILE_OUT");
}

TEST_F(HostDirectoryTest, TheCurrentDriveFollowsLinksAsAnyUnixToolDoes) {
  link("../outside/secret.txt", "share/file_out");
  link("/", "share/slash");
  link("nowhere", "share/dangling");
  auto current = HostDirectory::current(path("share"), store_);
  std::string up_to_slash;
  for (std::size_t i = 0; i < 64; ++i)
    up_to_slash += "..\\";
  const std::pair<std::string, Expect> cases[] = {
      {"FILE_OUT", found("outside/secret.txt")},
      {"..\\OUTSIDE\\SECRET.TXT", found("outside/secret.txt")},
      {"SUB\\..\\..\\OUTSIDE", found("outside")},
      {path("outside/secret.txt"), found("outside/secret.txt")},  // from "/"
      {"", found("share")},
      {"DANGLING", {DOS_FILE_NOT_FOUND, "no such file", ""}},
      {"\\", {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
      {up_to_slash, {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
      {"SLASH", {DOS_PATH_NOT_FOUND, ROOT_REASON, ""}},
  };
  for (const auto& [dos_path, expect] : cases)
    check(*current, on_current(dos_path), expect, "current drive: " + dos_path);

  // The directory itself has its own name: one that begins with "." is hidden.
  auto dotted = HostDirectory::current(path("share/.dotdir"), store_);
  for (const char* dos_path : {"", ".", "..\\.DOTDIR"}) {
    const AttributeResult got = dotted->get(on_current(dos_path));
    EXPECT_FALSE(got.status.failed()) << dos_path << ": " << got.status.reason;
    EXPECT_EQ(got.attributes, 0x12) << dos_path;
  }
  store_.blobs.clear();
  EXPECT_EQ(current->get(on_current("")).attributes, 0x10);  // "share"
}

// A listing for a walk: every entry but "." and "..", links marked and never followed, and
// directories with an identity a walk can tell loops by.
TEST_F(HostDirectoryTest, ListsEntriesWithLinksMarked) {
  link("../outside", "share/out");
  link("sub", "share/dir/sublink");
  auto names = [](const std::vector<DirectoryEntry>& entries) {
    std::map<std::string, std::string> kinds;
    for (const DirectoryEntry& e : entries)
      kinds[e.name] = e.link ? "link" : e.directory ? "dir" : "file";
    return kinds;
  };
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  ASSERT_FALSE(drive_->list(on_drive("\\"), entries, listed).failed());
  EXPECT_EQ(names(entries), (std::map<std::string, std::string>{{".dotdir", "dir"},
                                                                {".profile", "file"},
                                                                {"PAIR", "dir"},
                                                                {"Pair", "dir"},
                                                                {"dir", "dir"},
                                                                {"file.txt", "file"},
                                                                {"out", "link"},
                                                                {"sub", "dir"}}));
  for (const DirectoryEntry& e : entries)
    EXPECT_EQ(e.identity != (std::array<std::uint64_t, 2>{}), e.directory && !e.link) << e.name;
  ASSERT_FALSE(
      drive_->list(on_drive("\\DIR"), entries, listed).failed());  // one name ignoring case
  EXPECT_EQ(names(entries).at("sublink"), "link");
  EXPECT_EQ(drive_->list(on_drive("\\FILE.TXT"), entries, listed).reason, "not a directory");
  EXPECT_EQ(drive_->list(on_drive("\\OUT"), entries, listed).reason, "leads outside drive X:");
  EXPECT_EQ(drive_->list(on_drive("\\NONE"), entries, listed).reason, "no such file");
}

// Below the root of a walk no component may be a link, wherever it would lead: a link swapped in
// for a directory the walk listed leads nowhere, on a mapped drive and on the current one.
TEST_F(HostDirectoryTest, NoLinkIsFollowedBelowTheRootOfAWalk) {
  link("sub", "share/inside");
  link("../../outside", "share/dir/out");
  auto current = HostDirectory::current(path("share"), store_);
  struct Case {
    Volume* drive;
    DosPath dos;
    std::size_t from;
    Expect expect;
  } cases[] = {
      {drive_.get(), on_drive("\\INSIDE\\IN.TXT"), 0, {DOS_ACCESS_DENIED, LINK_REFUSED_REASON, ""}},
      {drive_.get(), on_drive("\\INSIDE\\IN.TXT"), 1, found("share/sub/in.txt")},
      {drive_.get(),
       on_drive("\\DIR\\OUT\\SECRET.TXT"),
       1,
       {DOS_ACCESS_DENIED, LINK_REFUSED_REASON, ""}},
      {drive_.get(), on_drive("\\SUB\\IN.TXT"), 0, found("share/sub/in.txt")},
      {current.get(),
       on_current("dir/out/secret.txt"),
       1,
       {DOS_ACCESS_DENIED, LINK_REFUSED_REASON, ""}},
      {current.get(), on_current("dir/out/secret.txt"), 2, found("outside/secret.txt")},
      {current.get(), on_current("inside"), 0, {DOS_ACCESS_DENIED, LINK_REFUSED_REASON, ""}},
  };
  for (Case& c : cases) {
    c.dos.links_refused_from = c.from;
    check(*c.drive, c.dos, c.expect, "links refused from " + std::to_string(c.from));
  }
}

// A set compares with the record as stored, not with the byte shown: what it would store again
// is not written, and the record keeps its form.
TEST_F(HostDirectoryTest, ASetThatChangesNothingWritesNothing) {
  struct Case {
    std::string dos_path;
    std::string stored_on;
    Bytes stored;
    std::uint16_t attributes;
    bool written;
  };
  const auto v5 = [](std::uint32_t attributes) {
    return bytes(encode_dosattrib_v5(attributes, 1));
  };
  const std::vector<Case> cases = {
      {"\\FILE.TXT", "share/file.txt", {'0', 'x', '2', '1'}, 0x21, false},
      {"\\FILE.TXT", "share/file.txt", v5(0x21), 0x01, true},
      {"\\FILE.TXT", "share/file.txt", v5(0x1221), 0x21, false},  // bits above FFh are kept
      {"\\FILE.TXT", "share/file.txt", v5(0x30), 0x20, true},     // 10h is no file's
      {"\\FILE.TXT", "", {}, 0x00, true},                         // no record: the set makes one
      {"\\.PROFILE", "share/.profile", v5(0x00), 0x00, false},    // shown 02h, stored 00h
      {"\\.PROFILE", "share/.profile", v5(0x00), 0x02, true},
      {"\\DIR", "share/dir", v5(0x10), 0x00, false},
  };
  for (const Case& c : cases) {
    store_.blobs.clear();
    store_.written.clear();
    if (!c.stored_on.empty()) record(c.stored_on) = c.stored;
    ASSERT_FALSE(drive_->set(on_drive(c.dos_path), c.attributes).failed()) << c.dos_path;
    EXPECT_EQ(!store_.written.empty(), c.written) << c.dos_path << " " << c.attributes;
    if (!c.written) {
      EXPECT_EQ(record(c.stored_on), c.stored) << c.dos_path;
    }
  }
}

// A name found ignoring case is found in the directory as it stands: a name added or removed
// since the last such lookup is seen by the next one.
TEST_F(HostDirectoryTest, ANameFoundIgnoringCaseFollowsTheDirectoryAsItChanges) {
  const DosPath notes = on_drive("\\DIR\\NOTES.TXT", Spelling::FOLDED);
  const DosPath other = on_drive("\\DIR\\OTHER.TXT", Spelling::FOLDED);
  EXPECT_FALSE(drive_->get(notes).status.failed());
  EXPECT_EQ(drive_->get(other).status.code, DOS_FILE_NOT_FOUND);
  std::ofstream(path("share/dir/Other.txt")) << "x";
  EXPECT_FALSE(drive_->get(other).status.failed());
  std::ofstream(path("share/dir/NOTES.txt")) << "x";  // a second name for the lookup
  EXPECT_EQ(drive_->get(notes).status.reason, ambiguous_reason({"NOTES.txt", "Notes.TXT"}));
  std::filesystem::remove(path("share/dir/Notes.TXT"));
  std::filesystem::remove(path("share/dir/NOTES.txt"));
  EXPECT_EQ(drive_->get(notes).status.code, DOS_FILE_NOT_FOUND);
}

// A set made from a get reads the record once, and the get that reads the set back reads none;
// a get after a get, or a set after a set, reads the record again (another program may have
// written it in between).
TEST_F(HostDirectoryTest, ARecordIsReadOnceForTheSetAfterAGet) {
  record("share/file.txt") = bytes(encode_dosattrib_v5(0x20, 1));
  const DosPath file = on_drive("\\FILE.TXT");
  store_.reads = 0;
  EXPECT_EQ(drive_->get(file).attributes, 0x20);
  ASSERT_FALSE(drive_->set(file, 0x21).failed());
  EXPECT_EQ(store_.reads, 1);
  EXPECT_EQ(drive_->get(file).attributes, 0x21);
  EXPECT_EQ(store_.reads, 1);
  record("share/file.txt") = bytes(encode_dosattrib_v5(0x01, 1));  // written by another program
  EXPECT_EQ(drive_->get(file).attributes, 0x01);
  EXPECT_EQ(drive_->get(file).attributes, 0x01);
  EXPECT_EQ(store_.reads, 3);
  ASSERT_FALSE(drive_->set(file, 0x03).failed());  // from the get before it
  EXPECT_EQ(store_.reads, 3);
  record("share/file.txt") = bytes(encode_dosattrib_v5(0x1220, 1));
  ASSERT_FALSE(drive_->set(file, 0x21).failed());  // the bits above FFh of the record read now
  EXPECT_EQ(store_.reads, 4);
  EXPECT_EQ(record("share/file.txt"), bytes(encode_dosattrib_v5(0x1221, 1)));
  // Another file in between: the record is read again.
  EXPECT_EQ(drive_->get(file).attributes, 0x21);
  EXPECT_FALSE(drive_->get(on_drive("\\DIR\\NOTES.TXT")).status.failed());
  ASSERT_FALSE(drive_->set(file, 0x20).failed());
  EXPECT_EQ(store_.reads, 6);
}

// The directories held between calls never lead where a fresh walk would not: a directory
// replaced by a link to outside the drive stays the one held, and a held one moved out of the
// drive is walked to again by its name. Every get and set goes through the same held directory.
TEST_F(HostDirectoryTest, HeldDirectoriesNeverLeadOutsideWhenTheTreeChanges) {
  const Expect outside = {DOS_ACCESS_DENIED, "leads outside drive X:", ""};
  const Expect refused = {DOS_ACCESS_DENIED, LINK_REFUSED_REASON, ""};
  std::ofstream(path("outside/in.txt")) << "x";
  check(*drive_, on_drive("\\SUB\\IN.TXT"), found("share/sub/in.txt"), "before");
  std::filesystem::rename(path("share/sub"), path("share/held"));
  link("../outside", "share/sub");
  check(*drive_, on_drive("\\SUB\\IN.TXT"), found("share/held/in.txt"), "replaced by a link");
  check(*drive_, on_drive("\\SUB\\SECRET.TXT"), {DOS_FILE_NOT_FOUND, "no such file", ""},
        "replaced by a link");
  std::filesystem::rename(path("share/held"), path("outside/moved"));
  check(*drive_, on_drive("\\SUB\\IN.TXT"), outside, "moved out");
  check(*drive_, on_drive("\\SUB\\SECRET.TXT"), outside, "moved out");

  // A walk's directory, listed and then swapped for a link, holds what was listed.
  std::vector<DirectoryEntry> entries;
  Identity listed{};
  DosPath dir = on_drive("\\DIR");
  dir.links_refused_from = 0;
  ASSERT_FALSE(drive_->list(dir, entries, listed).failed());
  std::filesystem::rename(path("share/dir"), path("share/dir_old"));
  link("../outside", "share/dir");
  DosPath entry = on_drive("\\DIR\\Notes.TXT");
  entry.links_refused_from = 0;
  check(*drive_, entry, found("share/dir_old/Notes.TXT"), "walked, then swapped");
  // A fresh drive walks to the link and refuses it.
  auto fresh = HostDirectory::mapped('X', path("share"), store_);
  check(*fresh, entry, refused, "a fresh walk");
  // ".." out of a held directory climbs the directories held, never beyond the drive.
  link("../../outside/secret.txt", "share/dir_old/up");
  check(*drive_, on_drive("\\DIR_OLD\\UP"), outside, "up from a held directory");
}

// A walk deeper than the descriptors held keeps within its budget, finds every level again, and
// a directory dropped and then replaced under its name is never taken for the one held.
TEST_F(HostDirectoryTest, DeepWalksKeepADescriptorBudgetAndNoticeAReplacedDirectory) {
  const std::size_t depth = HostDirectory::HELD_DESCRIPTORS * 2;
  std::string below = "share";
  std::string dos;
  std::vector<std::string> dirs, dos_dirs;
  for (std::size_t i = 0; i < depth; ++i) {
    below += "/d";
    dos += "\\D";
    std::filesystem::create_directory(path(below));
    std::ofstream(path(below + "/f")) << "x";
    dirs.push_back(below);
    dos_dirs.push_back(dos);
  }
  auto open_descriptors = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::size_t before = open_descriptors();
  auto current = HostDirectory::current(path("share"), store_);
  for (auto* drive : {drive_.get(), current.get()}) {
    const bool mapped = drive == drive_.get();
    for (std::size_t i = depth; i-- > 0;) {
      const std::string p = mapped ? dos_dirs[i] + "\\F" : dos_dirs[i].substr(1) + "\\F";
      check(*drive, mapped ? on_drive(p) : on_current(p), found(dirs[i] + "/f"), p);
    }
  }
  EXPECT_LE(open_descriptors(), before + 2 * (HostDirectory::HELD_DESCRIPTORS + 4));

  // The deepest levels were used last: the first is dropped and opened again by its name.
  check(*current, on_current(dos_dirs[depth - 1].substr(1) + "\\F"), found(dirs[depth - 1] + "/f"),
        "deepest");
  std::filesystem::rename(path("share/d"), path("share/old"));
  std::filesystem::create_directories(path("share/d/d"));
  std::ofstream(path("share/d/d/f")) << "x";
  // Said once, for the call that met it.
  const AttributeResult changed = current->get(on_current("D\\D\\F"));
  EXPECT_EQ(changed.status.code, DOS_PATH_NOT_FOUND);
  EXPECT_EQ(changed.status.reason,
            "changed during the run: a directory on the path was moved or replaced");
  // Then walked afresh: the new directory, by its name.
  check(*current, on_current("D\\D\\F"), found("share/d/d/f"), "after the change");
  // The mapped drive still holds the directory it found, moved but inside the drive.
  check(*drive_, on_drive("\\D\\D\\F"), found("share/old/d/f"), "mapped, after the change");
}

// The real store reaches the file through its O_PATH descriptor, as the walk hands it over.
TEST_F(HostDirectoryTest, XattrStoreReadsAndWritesThroughAnOPathDescriptor) {
  XattrStore store;
  for (const char* below : {"share/file.txt", "share/dir"}) {
    const int fd = ::open(path(below).c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store.read(fd).error, ENODATA) << below;
    const auto blob = encode_dosattrib_v5(0x21, 7);
    const int written = store.write(fd, blob);
    if (written == ENOTSUP) {
      ::close(fd);
      GTEST_SKIP() << "no user extended attributes under /tmp";
    }
    EXPECT_EQ(written, 0) << below;
    const AttributeStore::Read read = store.read(fd);
    EXPECT_EQ(read.error, 0) << below;
    EXPECT_EQ(read.blob, bytes(blob)) << below;
    ::close(fd);
  }
}

// A file is taken by its name in the directory held: its record is read by that name, or through
// a descriptor opened when a store needs one. A link put in its place between the get and the set
// never leads outside the drive, whichever way the store reaches the file.
TEST_F(HostDirectoryTest, AFileSwappedForALinkAfterItsGetIsNeverWrittenThroughTheLink) {
  XattrStore real;
  {
    const int probe = ::open(path("outside/secret.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const int written = real.write(probe, encode_dosattrib_v5(0x20, 1));
    ::close(probe);
    if (written == ENOTSUP) GTEST_SKIP() << "no user extended attributes under /tmp";
  }
  struct Case {
    const char* what;
    AttributeStore* store;
  };
  for (const Case& c : {Case{"by name", &real}, Case{"through a descriptor", &store_}}) {
    std::filesystem::remove(path("share/file.txt"));
    std::ofstream(path("share/file.txt")) << "x";
    auto drive = HostDirectory::mapped('X', path("share"), *c.store);
    const DosPath file = on_drive("\\FILE.TXT");
    ASSERT_FALSE(drive->get(file).status.failed()) << c.what;
    std::filesystem::remove(path("share/file.txt"));
    ASSERT_EQ(::symlink(path("outside/secret.txt").c_str(), path("share/file.txt").c_str()), 0);
    store_.written.clear();
    const Status set = drive->set(file, 0x01);
    // Taken by its name, the file the get found is gone from it: the set refuses the link there;
    // through the descriptor the get opened, it reaches the file that was there.
    const bool by_name =
        real.read_at(AT_FDCWD, path("outside/secret.txt").c_str(), false).error != ENOSYS;
    if (c.store == &real && by_name) {
      EXPECT_EQ(set.code, DOS_FILE_NOT_FOUND) << c.what;
    }
    for (const FileId& reached : store_.written)
      EXPECT_NE(reached, id_of(path("outside/secret.txt"))) << c.what;
    const int fd = ::open(path("outside/secret.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(real.read(fd).blob, bytes(encode_dosattrib_v5(0x20, 1))) << c.what;
    ::close(fd);
  }
}

// The Samba record, with the writes through a descriptor opened for reading counted.
class CountingXattrStore : public XattrStore {
 public:
  int opened_writes = 0;
  int write_opened(int fd, std::span<const std::uint8_t> blob) override {
    ++opened_writes;
    return XattrStore::write_opened(fd, blob);
  }
};

// A set replaces the record of the file its get found, and no other: whatever is put in the
// file's place after the get (a file with a record of its own, a link out of the drive, a FIFO,
// on a mapped drive or the current one) is refused, its record left as it was. So it is whether
// the record is written through an O_PATH descriptor or, on a local disk, one opened for reading.
TEST_F(HostDirectoryTest, ASetWritesOnlyTheFileItsGetFound) {
  for (const bool probed : {false, true}) {
    SCOPED_TRACE(probed ? "through a descriptor opened for reading" : "through O_PATH");
    sets_only_the_file_found(probed);
  }
}

void HostDirectoryTest::sets_only_the_file_found(bool probed) {
  CountingXattrStore real;
  KernelProbe probe(false);
  const HostStores stores{&real, nullptr, nullptr, probed ? &probe : nullptr};
  const auto theirs = encode_dosattrib_v5(0x26, 7);
  const auto record_of = [&](const std::string& below) {
    const int fd = ::open(path(below).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(fd, 0) << below;
    AttributeStore::Read read = real.read(fd);
    ::close(fd);
    return read;
  };
  {
    const int fd = ::open(path("outside/secret.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int written = real.write(fd, theirs);
    ::close(fd);
    if (written == ENOTSUP) GTEST_SKIP() << "no user extended attributes under /tmp";
  }
  const auto renamed_over = [&] {
    std::ofstream(path("share/other")) << "y";
    const int fd = ::open(path("share/other").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_EQ(real.write(fd, theirs), 0);
    ::close(fd);
    std::filesystem::rename(path("share/other"), path("share/file.txt"));
  };
  const auto linked_out = [&] {
    std::filesystem::remove(path("share/file.txt"));
    link(path("outside/secret.txt"), "share/file.txt");
  };
  const auto fifo = [&] {
    std::filesystem::remove(path("share/file.txt"));
    ASSERT_EQ(::mkfifo(path("share/file.txt").c_str(), 0600), 0);
  };
  struct Case {
    const char* what;
    bool mapped;
    std::function<void()> replace;
    const char* record_at;  // where the replacement's record lies, or nullptr for none
  };
  const Case cases[] = {
      {"a file renamed over it", true, renamed_over, "share/file.txt"},
      {"a link out of the drive", true, linked_out, "outside/secret.txt"},
      {"a FIFO", true, fifo, nullptr},
      {"a file renamed over it, current drive", false, renamed_over, "share/file.txt"},
      {"a link, current drive", false, linked_out, "outside/secret.txt"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("share/file.txt"));
    std::ofstream(path("share/file.txt")) << "x";
    auto drive = c.mapped ? HostDirectory::mapped('X', path("share"), stores)
                          : HostDirectory::current(path("share"), stores);
    const DosPath file = c.mapped ? on_drive("\\FILE.TXT") : on_current("file.txt");
    ASSERT_EQ(drive->get(file).attributes, 0x00) << c.what;
    c.replace();
    const Status set = drive->set(file, 0x01);
    EXPECT_EQ(set.code, DOS_FILE_NOT_FOUND) << c.what << ": " << set.reason;
    EXPECT_EQ(set.reason, "changed during the run: the file was replaced") << c.what;
    if (c.record_at != nullptr) {
      EXPECT_EQ(record_of(c.record_at).blob, bytes(theirs)) << c.what;
    }
  }
  // A file left in its place is set, through the descriptor opened for reading where the file
  // lies on a local disk.
  {
    std::filesystem::remove(path("share/file.txt"));
    std::ofstream(path("share/file.txt")) << "x";
    auto drive = HostDirectory::mapped('X', path("share"), stores);
    const DosPath file = on_drive("\\FILE.TXT");
    ASSERT_EQ(drive->get(file).attributes, 0x00);
    ASSERT_FALSE(drive->set(file, 0x21).failed());
    const auto now = decode_dosattrib(record_of("share/file.txt").blob);
    ASSERT_TRUE(now) << now.problem;
    EXPECT_EQ(now.record->attributes, 0x21u);
    const int fd = ::open(path("share").c_str(), O_PATH | O_CLOEXEC);
    const bool local = probe.identify(fd).local;
    ::close(fd);
    EXPECT_EQ(real.opened_writes, probed && local ? 1 : 0);
  }
  // A file made after the one found is deleted may take its inode number, and pass for it: the
  // set then replaces the record that file holds, keeping its create time, or is refused.
  auto drive = HostDirectory::mapped('X', path("share"), stores);
  const DosPath file = on_drive("\\FILE.TXT");
  std::filesystem::remove(path("share/file.txt"));
  std::ofstream(path("share/file.txt")) << "x";
  ASSERT_EQ(drive->get(file).attributes, 0x00);
  std::filesystem::remove(path("share/file.txt"));
  std::ofstream(path("share/file.txt")) << "z";
  {
    const int fd = ::open(path("share/file.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_EQ(real.write(fd, theirs), 0);
    ::close(fd);
  }
  const Status set = drive->set(file, 0x01);
  const auto now = decode_dosattrib(record_of("share/file.txt").blob);
  ASSERT_TRUE(now) << now.problem;
  if (set.failed()) {
    EXPECT_EQ(now.record->attributes, 0x26u) << set.reason;
  } else {
    EXPECT_EQ(now.record->attributes, 0x01u);
    EXPECT_EQ(now.record->create_time, std::optional<std::uint64_t>(7));
  }
}

// A get by the name reads whatever holds the name at that moment, and a link or a FIFO there
// answers as a file without a record would: a get shows the record of the file it found, or
// says that the file was replaced, never 00 for an entry it did not read.
TEST_F(HostDirectoryTest, AGetNeverShowsTheNoRecordOfWhatStoodInTheFilesPlace) {
  // The real store, with something else put at the name just before its read by that name, and
  // the file put back just after it where `back`.
  struct SwappingStore : XattrStore {
    std::function<void()> before, after;
    Read read_at(int directory, const char* name, bool follow) override {
      if (before) std::exchange(before, nullptr)();
      Read read = XattrStore::read_at(directory, name, follow);
      if (after) std::exchange(after, nullptr)();
      return read;
    }
  };
  SwappingStore store;
  const auto blob = encode_dosattrib_v5(0x21, 7);
  const auto moved_away = [&] {
    std::filesystem::rename(path("share/file.txt"), path("share/kept"));
  };
  const auto put_back = [&] {
    std::filesystem::remove(path("share/file.txt"));
    std::filesystem::rename(path("share/kept"), path("share/file.txt"));
  };
  struct Case {
    const char* what;
    std::function<void()> put;
    bool back;
  };
  const Case cases[] = {
      {"a link, for the read only", [&] { link(path("outside/secret.txt"), "share/file.txt"); },
       true},
      {"a link, left there", [&] { link(path("outside/secret.txt"), "share/file.txt"); }, false},
      {"a FIFO, left there", [&] { ASSERT_EQ(::mkfifo(path("share/file.txt").c_str(), 0600), 0); },
       false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("share/file.txt"));
    std::ofstream(path("share/file.txt")) << "x";
    const int fd = ::open(path("share/file.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int written = store.write(fd, blob);
    ::close(fd);
    if (written == ENOTSUP) GTEST_SKIP() << "no user extended attributes under /tmp";
    const int dir = ::open(path("share").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool by_name = store.read_at(dir, "file.txt", false).error != ENOSYS;
    ::close(dir);
    if (!by_name) GTEST_SKIP() << "no getxattrat in this kernel";
    store.before = [&] {
      moved_away();
      c.put();
    };
    if (c.back) store.after = put_back;
    auto drive = HostDirectory::mapped('X', path("share"), store);
    const AttributeResult got = drive->get(on_drive("\\FILE.TXT"));
    if (c.back) {
      EXPECT_FALSE(got.status.failed()) << c.what << ": " << got.status.reason;
      EXPECT_EQ(got.attributes, 0x21) << c.what;
    } else {
      EXPECT_EQ(got.status.code, DOS_FILE_NOT_FOUND) << c.what;
      EXPECT_EQ(got.status.reason, "changed during the run: the file was replaced") << c.what;
      put_back();
    }
  }
}

// By name the store reads the entry itself, and the link there only when told to follow it;
// Linux keeps no user attributes on a link.
TEST_F(HostDirectoryTest, XattrStoreReadsAnEntryByItsName) {
  XattrStore store;
  const auto blob = encode_dosattrib_v5(0x21, 7);
  const int file = ::open(path("share/file.txt").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int written = store.write(file, blob);
  ::close(file);
  if (written == ENOTSUP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(written, 0);
  const int dir = ::open(path("share").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const AttributeStore::Read read = store.read_at(dir, "file.txt", false);
  if (read.error == ENOSYS) {
    ::close(dir);
    GTEST_SKIP() << "no getxattrat in this kernel";
  }
  EXPECT_EQ(read.blob, bytes(blob));
  link("file.txt", "share/alias");
  EXPECT_EQ(store.read_at(dir, "alias", true).blob, bytes(blob));
  EXPECT_EQ(store.read_at(dir, "alias", false).error, ENODATA);
  EXPECT_EQ(store.read_at(dir, "missing", false).error, ENOENT);
  ::close(dir);
  // A set of the byte the file holds, after its get, writes nothing: its change time stays.
  auto drive = HostDirectory::mapped('X', path("share"), store);
  const DosPath named = on_drive("\\FILE.TXT");
  struct stat before {};
  ASSERT_EQ(::stat(path("share/file.txt").c_str(), &before), 0);
  ASSERT_EQ(drive->get(named).attributes, 0x21);
  ASSERT_FALSE(drive->set(named, 0x21).failed());
  struct stat after {};
  ASSERT_EQ(::stat(path("share/file.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  ASSERT_FALSE(drive->set(named, 0x20).failed());
  EXPECT_EQ(drive->get(named).attributes, 0x20);
}

// Where a system-call filter refuses getxattrat and setxattrat with EPERM, as a container's may
// for calls it does not know, records are still read and written, through descriptors.
TEST_F(HostDirectoryTest, RecordsAreReachedWhereAFilterRefusesTheCallsByName) {
  XattrStore probe;
  const int dir = ::open(path("share").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int by_name = probe.read_at(dir, "file.txt", false).error;
  ::close(dir);
  if (by_name != ENODATA) GTEST_SKIP() << "no getxattrat here, or no user extended attributes";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // EPERM for system calls 463 and 464 (setxattrat, getxattrat on x86_64 and the others that
    // share their numbers), anything else allowed.
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 463, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    XattrStore store;
    auto drive = HostDirectory::mapped('X', path("share"), store);
    const DosPath file = on_drive("\\FILE.TXT");
    const bool ok = !drive->set(file, 0x21).failed() && drive->get(file).attributes == 0x21;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the record was not reached; 2: no filter installed";
}

}  // namespace
}  // namespace attrbyte::storage
