#include "program/host_dos.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "program/runner.hpp"

namespace attrbyte::program {
namespace {

// A volume that answers every get with the number of the drive it stands for and records the
// paths it was asked for.
class Recording : public storage::Volume {
 public:
  Recording(std::uint16_t answer, std::vector<storage::DosPath>& asked)
      : answer_(answer), asked_(&asked) {}
  storage::AttributeResult get(const storage::DosPath& path) override {
    asked_->push_back(path);
    return {storage::Status::ok(), answer_};
  }
  storage::Status set(const storage::DosPath& path, std::uint16_t) override {
    asked_->push_back(path);
    return storage::Status::ok();
  }

 private:
  std::uint16_t answer_;
  std::vector<storage::DosPath>* asked_;
};

HeldEntry entry(char letter, std::vector<std::string> components) {
  HeldEntry held;
  held.letter = letter;
  held.path.components = std::move(components);
  return held;
}

// The stand-in lies on the highest letter left unmapped, leads to the entry and nowhere else,
// and names nothing once released; with every letter mapped the services refuse it.
TEST(HostDosTest, AStandInLeadsToItsHeldEntryOnly) {
  std::vector<storage::DosPath> asked;
  Console console(nullptr);
  HostDos dos(std::make_unique<Recording>(1, asked), console);
  dos.map_drive('Z', std::make_unique<Recording>(2, asked));
  dos.map_drive('C', std::make_unique<Recording>(3, asked));
  const std::string long_name(200, 'q');
  EXPECT_EQ(dos.hold(entry('C', {"Sub", "Quarterly budget (copy).xlsx"})), "Y:\\QUARTE~1.XLS");
  EXPECT_EQ(dos.hold(entry(0, {"...", long_name + ".tar.gz"})), "Y:\\QQQQQQ~1.GZ");
  EXPECT_EQ(dos.hold(entry('C', {"\xc3\xa9t\xc3\xa9"})), "Y:\\T~1");
  EXPECT_EQ(dos.hold(entry('C', {".profile"})), "Y:\\PROFIL~1");
  EXPECT_EQ(dos.hold(entry('C', {"\xc3\xa9"})), "Y:\\HELD~1");

  EXPECT_EQ(dos.hold(entry('C', {"Sub", long_name})), "Y:\\QQQQQQ~1");
  asked.clear();
  const storage::AttributeResult got = dos.get("y:\\qqqqqq~1");  // as the command may fold it
  EXPECT_EQ(got.attributes, 3);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].components, (std::vector<std::string>{"Sub", long_name}));
  // Another name on the letter is no name at all, and so is the stand-in once released.
  EXPECT_TRUE(dos.get("Y:\\QQQQQQ~2").status.failed());
  dos.release();
  EXPECT_TRUE(dos.get("Y:\\QQQQQQ~1").status.failed());
  EXPECT_EQ(dos.last_reason(), "drive Y: is not mapped (--drive Y=PATH)");
  EXPECT_EQ(asked.size(), 1u);

  for (char letter = 'A'; letter <= 'Z'; ++letter)
    dos.map_drive(letter, std::make_unique<Recording>(4, asked));
  const std::string refused = dos.hold(entry('C', {long_name}));
  EXPECT_EQ(refused, "QQQQQQ~1");
  EXPECT_EQ(dos.get(refused).status.code, DOS_PATH_NOT_FOUND);
  EXPECT_NE(dos.last_reason().find("every drive letter is mapped"), std::string::npos);
  EXPECT_EQ(asked.size(), 1u);
}

// The command's own calls, which read the name from its memory, reach the held entry through
// the stand-in spelt in either case and ended by its NUL, and through nothing longer or shorter.
TEST(HostDosTest, TheCommandsCallsTakeTheStandInFromMemory) {
  std::vector<storage::DosPath> asked;
  Console console(nullptr);
  HostDos dos(std::make_unique<Recording>(1, asked), console);
  dos.map_drive('C', std::make_unique<Recording>(3, asked));
  ASSERT_EQ(dos.hold(entry('C', {"Sub", "Quarterly budget.xlsx"})), "Z:\\QUARTE~1.XLS");
  Memory memory;
  const Far at{0x0810, 0x0068};
  auto name = [&](const std::string& text) {
    memory.fill(at, 64, 0);
    memory.write_bytes(at, text);
  };
  for (const char* same : {"Z:\\QUARTE~1.XLS", "z:\\quarte~1.xls"}) {
    name(same);
    asked.clear();
    const AttributeReply got = dos.get_attributes(memory, at);
    EXPECT_FALSE(got.outcome.failed()) << same;
    EXPECT_EQ(got.attributes, 3) << same;
    EXPECT_FALSE(dos.set_attributes(memory, at, 0x21).failed()) << same;
    ASSERT_EQ(asked.size(), 2u) << same;
    for (const storage::DosPath& path : asked)
      EXPECT_EQ(path.components, (std::vector<std::string>{"Sub", "Quarterly budget.xlsx"}))
          << same;
  }
  asked.clear();
  for (const char* other : {"Z:\\QUARTE~1.XLSX", "Z:\\QUARTE~1.XL", "Z:\\QUARTE~2.XLS"}) {
    name(other);
    EXPECT_EQ(dos.get_attributes(memory, at).outcome.code, DOS_PATH_NOT_FOUND) << other;
    EXPECT_EQ(dos.set_attributes(memory, at, 0x21).code, DOS_PATH_NOT_FOUND) << other;
    EXPECT_EQ(dos.last_reason(), "drive Z: is not mapped (--drive Z=PATH)") << other;
  }
  name("Z:\\QUARTE~1.XLS");
  dos.release();
  EXPECT_EQ(dos.set_attributes(memory, at, 0x21).code, DOS_PATH_NOT_FOUND);
  EXPECT_TRUE(asked.empty());
}

// A --files-from host path with a backslash: only "/" separates its names.
TEST(HostDosTest, AListedHostPathKeepsItsBackslashes) {
  EXPECT_TRUE(is_host_name_path("./dir/a\\b"));
  EXPECT_TRUE(is_host_name_path("/srv/a\\b"));
  EXPECT_FALSE(is_host_name_path("dir\\a"));    // a DOS path on the current drive
  EXPECT_FALSE(is_host_name_path("/srv/a.b"));  // nothing to keep
  const HeldEntry rooted = host_name_path("/srv//a\\b/");
  EXPECT_TRUE(rooted.path.from_root);
  EXPECT_EQ(rooted.letter, 0);
  EXPECT_EQ(rooted.path.components, (std::vector<std::string>{"srv", "a\\b", "."}));
  const HeldEntry relative = host_name_path("./x\\y");
  EXPECT_FALSE(relative.path.from_root);
  EXPECT_EQ(relative.path.components, (std::vector<std::string>{".", "x\\y"}));
}

// A tree whose listings give each entry a handle (its number), recording the handle of every
// path it is asked for: A holds the directory B alone, B the file C alone, A the file D too.
class Handled : public storage::Volume {
 public:
  explicit Handled(std::vector<std::pair<std::string, std::uint64_t>>& asked) : asked_(&asked) {}
  storage::AttributeResult get(const storage::DosPath& path) override {
    asked_->emplace_back(path.components.back(), path.held);
    return {storage::Status::ok(), 0};
  }
  storage::Status set(const storage::DosPath&, std::uint16_t) override {
    return storage::Status::ok();
  }
  storage::Status list_each(const storage::DosPath& path, const storage::EntrySink& each,
                            storage::Identity& listed) override {
    const std::string at = path.components.empty() ? "" : path.components.back();
    asked_->emplace_back("list " + at, path.held);
    const std::map<std::string, std::vector<std::pair<std::string, bool>>> tree = {
        {"", {{"A", true}}}, {"A", {{"B", true}, {"D", false}}}, {"B", {{"C", false}}}};
    const auto entries = tree.find(at);
    if (entries == tree.end()) return storage::Status::fail(DOS_PATH_NOT_FOUND, "not listed");
    listed = {9, at.empty() ? 1u : static_cast<unsigned char>(at[0])};
    for (const auto& [name, directory] : entries->second) {
      storage::DirectoryEntry entry;
      entry.name = name;
      entry.directory = directory;
      if (directory) entry.identity = {9, static_cast<unsigned char>(name[0])};
      entry.handle = static_cast<unsigned char>(name[0]);
      each(entry);
    }
    return storage::Status::ok();
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>>* asked_;
};

// Every entry a walk lists is taken by its handle, the first of each listing too, also where
// it is the only one; a listed directory is listed by its handle.
TEST(WalkTest, EveryListedEntryIsTakenByItsHandle) {
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  std::vector<storage::DosPath> on_host;
  Console console(nullptr);
  HostDos dos(std::make_unique<Recording>(1, on_host), console);
  dos.map_drive('Q', std::make_unique<Handled>(asked));
  Options options;
  options.recursive = true;
  options.format = OutputFormat::LINE;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    Runner runner(options, out, stderr, dos, false);
    EXPECT_EQ(runner.walk("Q:\\", {}, RelativeChange{}), 0);
  }
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "00 Q:\\A\n00 Q:\\A\\B\n00 Q:\\A\\B\\C\n00 Q:\\A\\D\n");
  std::free(text);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"list ", 0},    {"A", 'A'}, {"list A", 'A'}, {"B", 'B'},
      {"list B", 'B'}, {"C", 'C'}, {"D", 'D'}};
  EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace attrbyte::program
