/*
 * Tests AttributeCommand from a command tail to its exit status, console text, DOS calls and
 * memory. FakeDos stands in for the operating system: it keeps files in a map and records what the
 * command asks of it. The fixture's tests each check one behaviour through run(), while the trace
 * tests compare everything a run changes with recorded results. Those same records then serve to
 * show that a parse kept in a ParseMemo changes nothing, which is why each trace starts from fresh
 * memory and fresh files.
 */
#include "command/attribute_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace attrbyte::command {
namespace {

constexpr std::uint16_t kPsp = 0x0800;
// 10h paragraphs above kPsp, so the data area begins at linear address 08100h, 256 bytes after the
// PSP. An address such as 08168 in the traces below is therefore offset 0068h of the data area.
constexpr std::uint16_t kData = 0x0810;

// In-memory files with attribute bytes; a file may refuse to be read or set.
class FakeDos : public DosServices {
 public:
  // The defaults let a test write {0x21} for an ordinary file and {0x01, true, true} for one that
  // refuses both services.
  struct File {
    std::uint16_t attributes = 0;
    bool refuse_get = false;
    bool refuse_set = false;
  };
  std::map<std::string, File> files;
  std::string console;
  std::vector<std::string> gets, sets;  // the paths asked for, NUL included
  std::string calls;                    // every get and set in order: "get PATH;" "set PATH=AT;"

  // Records the request before looking the file up, so refused and failed calls are seen by the
  // tests too. The name is kept with its NUL in `gets` but without it in `calls` and as the key
  // into `files`.
  AttributeReply get_attributes(const Memory& m, Far path) override {
    const std::string name = read_path(m, path);
    gets.push_back(name);
    calls += "get " + name.substr(0, name.size() - 1) + ";";
    const auto f = files.find(name.substr(0, name.size() - 1));
    if (f == files.end()) return {Outcome{DOS_FILE_NOT_FOUND}, 0};
    if (f->second.refuse_get) return {Outcome{DOS_ACCESS_DENIED}, 0};
    return {Outcome{}, f->second.attributes};
  }
  Outcome set_attributes(const Memory& m, Far path, std::uint16_t attributes) override {
    const std::string name = read_path(m, path);
    sets.push_back(name);
    calls += "set " + name.substr(0, name.size() - 1) + "=" + hex_word(attributes) + ";";
    const auto f = files.find(name.substr(0, name.size() - 1));
    if (f == files.end()) return Outcome{DOS_FILE_NOT_FOUND};
    // 18h is the volume label (08h) and directory (10h) bits, which this system refuses for every
    // file. The stored byte then stays as it was, which lets a test see that a refused set changed
    // nothing.
    if (f->second.refuse_set || (attributes & 0x18) != 0) return Outcome{DOS_ACCESS_DENIED};
    f->second.attributes = attributes;
    return Outcome{};
  }
  void display_character(std::uint8_t c) override { console.push_back(static_cast<char>(c)); }

 private:
  static std::string hex_word(std::uint16_t value) {
    // Four digits and the NUL: 0021h is recorded as "0021".
    char text[5];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
  }
  // The path up to and including its NUL, so that a test sees where the NUL stands.
  static std::string read_path(const Memory& m, Far at) {
    std::string s;
    // The bound ends the loop when a path has no NUL. At least one character is read in any case,
    // so the callers can cut off the last one.
    for (std::uint16_t i = 0; i < 200; ++i) {
      s.push_back(static_cast<char>(m.byte(at + i)));
      if (s.back() == '\0') break;
    }
    return s;
  }
};

const std::string kInputError = "INPUT PARAMETER ERROR \r\n";

class AttributeCommandTest : public ::testing::Test {
 protected:
  // Each run gets its own memory and command, but dos_ lives as long as the test: files changed by
  // one run are seen by the next, and `gets`, `sets` and `calls` pile up until a test clears them.
  // Only the console starts empty each time.
  int run(const std::string& tail) {
    dos_.console.clear();
    memory_ = std::make_unique<Memory>();
    EXPECT_TRUE(set_command_tail(*memory_, kPsp, tail));
    command_ = std::make_unique<AttributeCommand>(*memory_, dos_, kData, kPsp);
    // The command works on the data area that load() lays out, so this has to come before
    // attribute_command().
    command_->load();
    return command_->attribute_command();
  }

  // Declared in this order so that the command is destroyed first, before the memory and the
  // services it was given.
  FakeDos dos_;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<AttributeCommand> command_;
};

// The data area as load() laid it out by hand before the table builder took over the request, the
// table, the name and the output areas: the builder must leave every byte as it was.
// clang-format off
constexpr std::uint8_t kFrozenDataArea[Layout::end] = {
    0x14,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0000
    0x00,0x00,0x00,0x00,0x01,0x00,0x68,0x00,0x3F,0x80,0x00,0x02,0x00,0x00,0x00,0x00,  // 0010
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x02,0x00,0xA8,0x00,  // 0020
    0x01,0x20,0x00,0x08,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0030
    0x00,0x00,0x00,0x00,0x00,0x00,0xAD,0x00,0x01,0x80,0x00,0x90,0x60,0x00,0x00,0x00,  // 0040
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0xFF,0xFF,0x00,0x00,  // 0050
    0x03,0x01,0x4D,0x53,0x47,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0060
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0070
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0080
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 0090
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,  // 00A0
    0x01,0x20,0x20,0x20,0x20,0x52,0x45,0x41,0x44,0x20,0x4F,0x4E,0x4C,0x59,0x20,0x20,  // 00B0
    0x20,0x20,0x20,0x00,0x02,0x20,0x20,0x20,0x20,0x48,0x49,0x44,0x44,0x45,0x4E,0x20,  // 00C0
    0x46,0x49,0x4C,0x45,0x20,0x20,0x20,0x00,0x04,0x20,0x20,0x20,0x20,0x53,0x59,0x53,  // 00D0
    0x54,0x45,0x4D,0x20,0x46,0x49,0x4C,0x45,0x20,0x20,0x20,0x00,0x08,0x20,0x20,0x20,  // 00E0
    0x20,0x56,0x4F,0x4C,0x55,0x4D,0x45,0x20,0x4C,0x41,0x42,0x45,0x4C,0x20,0x20,0x00,  // 00F0
    0x10,0x20,0x20,0x20,0x20,0x53,0x55,0x42,0x2D,0x44,0x49,0x52,0x45,0x43,0x54,0x4F,  // 0100
    0x52,0x59,0x20,0x00,0x20,0x20,0x20,0x20,0x20,0x41,0x52,0x43,0x48,0x49,0x56,0x45,  // 0110
    0x20,0x42,0x49,0x54,0x20,0x4F,0x4E,0x00,0x30,0x31,0x32,0x33,0x34,0x35,0x36,0x37,  // 0120
    0x38,0x39,0x41,0x42,0x43,0x44,0x45,0x46,0x49,0x4E,0x50,0x55,0x54,0x20,0x50,0x41,  // 0130
    0x52,0x41,0x4D,0x45,0x54,0x45,0x52,0x20,0x45,0x52,0x52,0x4F,0x52,0x20,0x00,0x00,  // 0140
    0x44,0x49,0x53,0x50,0x4C,0x41,0x59,0x20,0x43,0x55,0x52,0x52,0x45,0x4E,0x54,0x20,  // 0150
    0x41,0x54,0x54,0x52,0x49,0x42,0x55,0x54,0x45,0x20,0x42,0x59,0x54,0x45,0x20,0x45,  // 0160
    0x52,0x52,0x4F,0x52,0x00,0x00,0x00,0x00,0x55,0x50,0x44,0x41,0x54,0x45,0x20,0x41,  // 0170
    0x54,0x54,0x52,0x49,0x42,0x55,0x54,0x45,0x20,0x42,0x59,0x54,0x45,0x20,0x45,0x52,  // 0180
    0x52,0x4F,0x52,0x00,0x00,0x00,0x00,0x00,0x43,0x55,0x52,0x52,0x45,0x4E,0x54,0x20,  // 0190
    0x41,0x54,0x54,0x52,0x49,0x42,0x55,0x54,0x45,0x20,0x42,0x59,0x54,0x45,0x20,0x3D,  // 01A0
    0x20,0x58,0x58,0x20,0x00,0x00,0x00,0x00,0x4E,0x45,0x57,0x20,0x41,0x54,0x54,0x52,  // 01B0
    0x49,0x42,0x55,0x54,0x45,0x20,0x42,0x59,0x54,0x45,0x20,0x3D,0x20,0x58,0x58,0x20,  // 01C0
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,  // 01D0
};
// clang-format on

TEST(AttributeCommandLoadTest, LaysOutTheDataAreaByteForByteAsFrozen) {
  Memory memory;
  // Fills the whole 64 KB segment with a value that the frozen table does not hold. A byte that
  // load() forgets to write then shows up as C7h, even where the expected value is 0.
  memory.fill(Far{kData, 0}, 0x10000, 0xC7);
  FakeDos dos;
  AttributeCommand command(memory, dos, kData, kPsp);
  command.load();
  for (std::uint16_t i = 0; i < Layout::end; ++i)
    ASSERT_EQ(memory.byte(Far{kData, i}), kFrozenDataArea[i]) << "offset " << std::hex << i;
  // Nothing past the data area is touched.
  EXPECT_EQ(memory.byte(Far{kData, Layout::end}), 0xC7);
  // With the request at offset 0, the subtraction wraps to FFFFh, the last byte of the segment,
  // which the fill above covers as well.
  EXPECT_EQ(memory.byte(Far{kData, static_cast<std::uint16_t>(Layout::request - 1)}), 0xC7);
}

TEST_F(AttributeCommandTest, ShowsTheAttributeByteAndNamesItsBits) {
  // The key is in upper case because an unquoted name is upper-cased on its way to the service.
  // 21h is 20h + 01h, hence the two lines for archive and read only.
  dos_.files["FILE.TXT"] = {0x21};
  EXPECT_EQ(run(" file.txt"), EXIT_DONE);
  EXPECT_EQ(dos_.console,
            "CURRENT ATTRIBUTE BYTE = 21 \r\n"
            "    READ ONLY     \r\n"
            "    ARCHIVE BIT ON\r\n");
  // The length 9 counts the eight characters and the NUL; without it the string would end before
  // the NUL and the comparison would fail.
  EXPECT_EQ(dos_.gets, (std::vector<std::string>{std::string("FILE.TXT\0", 9)}));

  dos_.files["ALL"] = {0xFF};  // every named bit in table order; 40h and 80h have no name
  EXPECT_EQ(run(" all"), EXIT_DONE);
  EXPECT_EQ(dos_.console,
            "CURRENT ATTRIBUTE BYTE = FF \r\n"
            "    READ ONLY     \r\n"
            "    HIDDEN FILE   \r\n"
            "    SYSTEM FILE   \r\n"
            "    VOLUME LABEL  \r\n"
            "    SUB-DIRECTORY \r\n"
            "    ARCHIVE BIT ON\r\n");
  // 1C0h loses its high byte and shows as C0. The two bits left, 80h and 40h, have no text, so no
  // line follows the first one.
  dos_.files["HIGH"] = {0x1C0};  // only the low byte is the attribute byte
  EXPECT_EQ(run(" high /m"), EXIT_DONE);
  EXPECT_EQ(dos_.console, "CURRENT ATTRIBUTE BYTE = C0 \r\n");
}

TEST_F(AttributeCommandTest, SetsTheAttributeByte) {
  dos_.files["FILE"] = {0x00};
  EXPECT_EQ(run(" FILE 21 /NOMSG"), EXIT_DONE);
  EXPECT_EQ(dos_.console, "");
  EXPECT_EQ(dos_.files["FILE"].attributes, 0x21);
  // A set does not read the old attributes first.
  EXPECT_TRUE(dos_.gets.empty());

  // A single digit is a valid value and is still shown as two.
  EXPECT_EQ(run(" FILE 0"), EXIT_DONE);
  EXPECT_EQ(dos_.console, "NEW ATTRIBUTE BYTE = 00 \r\n");
  EXPECT_EQ(dos_.files["FILE"].attributes, 0);

  EXPECT_EQ(run(" /nom FILE 27h"), EXIT_DONE);  // the switch anywhere among the values
  EXPECT_EQ(dos_.files["FILE"].attributes, 0x27);
  // The comma after the 3 stands before a switch and does not count as a further, empty value. 03h
  // is 01h + 02h, so two names follow.
  EXPECT_EQ(run(" FILE,3,/MSG"), EXIT_DONE);
  EXPECT_EQ(dos_.console,
            "NEW ATTRIBUTE BYTE = 03 \r\n    READ ONLY     \r\n    HIDDEN FILE   \r\n");
}

// Whatever is wrong with the tail, the outcome has to be the same: the input error status and
// line, no call to the system and an untouched file. The last tail is a name of 64 characters, one
// more than a name may have.
TEST_F(AttributeCommandTest, InputErrors) {
  dos_.files["FILE"] = {0x20};
  const std::string cases[] = {
      "",            // an empty tail: the parser is not called
      " /NOMSG",     // no file name
      " FILE 121",   // does not fit one byte
      " FILE XY",    // not hexadecimal
      " FILE 21 3",  // a third value
      " FILE ++",    // a continuation is a failure too
      " /MSG /NOMSG FILE",
      " FILE,,",    // an empty attribute value
      " FILE '' ",  // an empty quoted attribute value
      " FILE ''",
      " ,21",  // an empty file name
      " " + std::string(64, 'F'),
  };
  for (const std::string& tail : cases) {
    // The records outlive a run, so they are emptied for each tail; otherwise a call made for one
    // tail would be blamed on the tails after it.
    dos_.gets.clear();
    dos_.sets.clear();
    EXPECT_EQ(run(tail), EXIT_INPUT_ERROR) << '"' << tail << '"';
    EXPECT_EQ(dos_.console, kInputError) << '"' << tail << '"';
    EXPECT_TRUE(dos_.gets.empty() && dos_.sets.empty()) << '"' << tail << '"';
    EXPECT_EQ(dos_.files["FILE"].attributes, 0x20) << '"' << tail << '"';
  }
  EXPECT_EQ(run(" /NOMSG /NOMSG"), EXIT_INPUT_ERROR);  // error lines ignore the switch
  EXPECT_EQ(dos_.console, kInputError);
}

TEST_F(AttributeCommandTest, TheOperatingSystemsRefusals) {
  // Refuses both get and set, so the same file serves for the display error and the update error.
  // A name missing from `files` gives a different DOS error code, yet the command prints the same
  // line for it.
  dos_.files["LOCKED"] = {0x01, true, true};
  EXPECT_EQ(run(" locked"), EXIT_REFUSED);
  EXPECT_EQ(dos_.console, "DISPLAY CURRENT ATTRIBUTE BYTE ERROR\r\n");
  EXPECT_EQ(run(" missing /nomsg"), EXIT_REFUSED);
  EXPECT_EQ(dos_.console, "DISPLAY CURRENT ATTRIBUTE BYTE ERROR\r\n");
  EXPECT_EQ(run(" locked 20 /nomsg"), EXIT_REFUSED);
  EXPECT_EQ(dos_.console, "UPDATE ATTRIBUTE BYTE ERROR\r\n");
  // Bits the system does not allow are passed through, and the refusal is its own.
  dos_.files["FILE"] = {0x20};
  // Emptied so that the count below covers this run alone. One recorded set shows that 08h did
  // reach the system and was turned down there, not by the command's own checks.
  dos_.sets.clear();
  EXPECT_EQ(run(" file 08"), EXIT_REFUSED);
  EXPECT_EQ(dos_.console, "UPDATE ATTRIBUTE BYTE ERROR\r\n");
  EXPECT_EQ(dos_.sets.size(), 1u);
  EXPECT_EQ(dos_.files["FILE"].attributes, 0x20);
}

TEST_F(AttributeCommandTest, FileNamesKeepTheirCaseWhenQuotedAndEndWithANul) {
  dos_.files["a.txt"] = {0x02};
  EXPECT_EQ(run(" 'a.txt'"), EXIT_DONE);
  EXPECT_EQ(dos_.gets.back(), std::string("a.txt\0", 6));
  // The same name without quotes is asked for as "A.TXT", which is not in `files`, since the fake
  // compares names exactly.
  EXPECT_EQ(run(" a.txt"), EXIT_REFUSED);
  EXPECT_EQ(dos_.gets.back(), std::string("A.TXT\0", 6));

  // 63 characters is the longest name the command takes, so this is where a NUL put one place off
  // would show.
  const std::string name(63, 'N');
  dos_.files[name] = {0x00};
  for (const std::string& tail : {" " + name, " " + name + " 20"}) {
    dos_.gets.clear();
    dos_.sets.clear();
    EXPECT_EQ(run(tail), EXIT_DONE) << tail;
    // The tail without a value makes a get and the one with 20 makes a set, so just one of the two
    // records is filled.
    const std::string asked = dos_.gets.empty() ? dos_.sets.back() : dos_.gets.back();
    EXPECT_EQ(asked, name + '\0');  // the NUL right after the 63rd character
  }
}

TEST_F(AttributeCommandTest, PrintLineStopsAfterSeventyNineCharacters) {
  // Run only for its load(); the empty tail's input error does not matter here. Offset 0300h is
  // free for the test's own text, as the frozen table above ends at 01D7h.
  run("");
  memory_->write_bytes(command_->data(0x0300), std::string(100, 'x'));
  memory_->set_byte(command_->data(0x0300 + 100), 0);
  dos_.console.clear();
  command_->print_line(0x0300);
  EXPECT_EQ(dos_.console, std::string(79, 'x') + "\r\n");
  dos_.console.clear();
  // A text of exactly 79 characters gives the same line as the longer one, so the limit takes
  // nothing from a text that just fits.
  memory_->set_byte(command_->data(0x0300 + 79), 0);
  command_->print_line(0x0300);
  EXPECT_EQ(dos_.console, std::string(79, 'x') + "\r\n");
  dos_.console.clear();
  // With the NUL first, the line is empty but its end is still written.
  memory_->set_byte(command_->data(0x0300), 0);
  command_->print_line(0x0300);
  EXPECT_EQ(dos_.console, "\r\n");
}

TEST_F(AttributeCommandTest, FormatHexWritesTwoUpperCaseDigitsPerByte) {
  run("");
  memory_->write_bytes(command_->data(0x0300), std::vector<std::uint8_t>{0x00, 0x9A, 0xF1});
  // Reads three bytes at 0300h and writes their digits from 0310h, far enough apart not to
  // overlap. 9Ah becomes '9' and 'A'; the seventh byte checked, after the six digits, has to be 0.
  command_->format_hex(3, 0x0300, 0x0310);
  std::string digits;
  for (std::uint16_t i = 0; i < 7; ++i)
    digits.push_back(static_cast<char>(memory_->byte(command_->data(0x0310 + i))));
  EXPECT_EQ(digits, std::string("009AF1\0", 7));
}

// Everything a run leaves behind, for a table of tails: the status, the console, the services
// asked in order, and every byte of the memory that differs from the image as loaded with the
// tail in place (linear address, then the run of bytes that changed, in hexadecimal).
struct RunTrace {
  // In the table below 0 is a completed run, 1 a refusal by the system and 2 an input error.
  int status;
  std::string console;
  std::string calls;
  std::string changed;
};

// Neighbouring changed bytes share one address: "FILE" written at 08168h gives "08168:46494C45". A
// byte that ends with the value it had is left out and splits the run around it, so "08120:3F
// 08122:8001A7" means that 08121h is unchanged.
std::string changed_bytes(const Memory& before, const Memory& after) {
  std::string text;
  const auto a = before.bytes();
  const auto b = after.bytes();
  // Just large enough for a space, five digits, the colon and the NUL.
  char piece[8];
  for (std::uint32_t i = 0; i < memory_size; ++i) {
    if (a[i] == b[i]) continue;
    // Opens a new run when the byte before this one did not change; i == 0 is tested first because
    // it has no byte before it.
    if (i == 0 || a[i - 1] == b[i - 1]) {
      std::snprintf(piece, sizeof piece, "%s%05X:", text.empty() ? "" : " ", i);
      text += piece;
    }
    std::snprintf(piece, sizeof piece, "%02X", b[i]);
    text += piece;
  }
  return text;
}

// With `memo`, the command keeps its parse there; `alter` changes the data area as laid out.
RunTrace trace_run(const std::string& tail, ParseMemo* memo = nullptr,
                   void (*alter)(Memory&) = nullptr) {
  // New for every trace, so a file set by one run is back at its first value for the next, and the
  // expected results do not depend on the order of the runs.
  FakeDos dos;
  dos.files["FILE"] = {0x20};
  // Lower-case names such as this one can be found only through a quoted tail.
  dos.files["d/file number 00000.txt"] = {0x21};
  dos.files["A:\\BIG\\F123.TXT"] = {0x00};
  dos.files["LOCKED"] = {0x01, true, true};
  dos.files["it's"] = {0x3F};
  dos.files[std::string(63, 'N')] = {0x00};
  Memory loaded;
  Memory memory;
  // Both images get the same tail, layout and alteration, and the command then runs on one of
  // them. What differs afterwards is therefore the work of the run itself, not of load() or
  // `alter`.
  for (Memory* m : {&loaded, &memory}) {
    EXPECT_TRUE(set_command_tail(*m, kPsp, tail));
    AttributeCommand(*m, dos, kData, kPsp).load();
    if (alter != nullptr) alter(*m);
  }
  // Not loaded again: the area is already laid out, and another load() would write over what
  // `alter` changed.
  AttributeCommand command(memory, dos, kData, kPsp);
  if (memo != nullptr) command.keep_parses(*memo);
  const int status = command.attribute_command();
  return RunTrace{status, dos.console, dos.calls, changed_bytes(loaded, memory)};
}

// Pairs a tail with the complete trace it must leave, so a change in any byte written to memory
// counts, even one that the user would never see.
struct TailCase {
  std::string tail;
  RunTrace expected;
};

// To read the entries, take " file": 08106h becomes 05, the length of the tail, 08168h holds the
// name "FILE", 081ACh the attribute byte 20h, and 082B1h the digits "20" (3230) in place of the XX
// of the CURRENT message. A set writes its digits at 082CDh instead, in the NEW message. /NOMSG
// shows as 00 at 081ADh, the message switch that load() sets to 1, and the digits are then not
// written.
const std::vector<TailCase>& tail_cases() {
  const std::string e = kInputError;
  // The empty tail alone changes no memory, because the parser is not called for it. The others
  // leave the parser's marks even when they fail: " FILE 21 3" ends in an input error, but the
  // name and the 21h are already in place. " FILE ;21" is a get, as what follows the ';' is not
  // taken as a value, while " (FILE 20)" is a set like the same tail without parentheses.
  static const std::vector<TailCase> cases = {
      {" file",
       {0, "CURRENT ATTRIBUTE BYTE = 20 \r\n    ARCHIVE BIT ON\r\n", "get FILE;",
        "08102:81 08105:0805 0810B:01 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45 081AC:20 082B1:3230"}},
      {" 'd/file number 00000.txt'",
       {0, "CURRENT ATTRIBUTE BYTE = 21 \r\n    READ ONLY     \r\n    ARCHIVE BIT ON\r\n",
        "get d/file number 00000.txt;",
        "08102:81 08105:081A 0810B:01 08115:01 0811E:A6 08120:3F818001A7 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD 08168:642F66696C65206E756D6265722030303030302E747874 "
        "081AC:21 082B1:3231"}},
      {" A:\\BIG\\F123.TXT 21 /NOMSG",
       {0, "", "set A:\\BIG\\F123.TXT=0021;",
        "08102:81 08105:081A 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:413A5C4249475C463132332E545854 "
        "081A8:010120 081AC:2100"}},
      {" FILE 27h /M",
       {0,
        "NEW ATTRIBUTE BYTE = 27 \r\n    READ ONLY     \r\n    HIDDEN FILE   \r\n    SYSTEM FILE   "
        "\r\n    ARCHIVE BIT ON\r\n",
        "set FILE=0027;",
        "08102:81 08105:080C 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:46494C45 081A8:010120 081AC:27 "
        "082CD:3237"}},
      {" /nom FILE 3",
       {0, "", "set FILE=0003;",
        "08102:81 08105:080C 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:46494C45 081A8:010120 "
        "081AC:0300"}},
      {" FILE,3,/MSG",
       {0, "NEW ATTRIBUTE BYTE = 03 \r\n    READ ONLY     \r\n    HIDDEN FILE   \r\n",
        "set FILE=0003;",
        "08102:81 08105:080C 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:46494C45 081A8:010120 081AC:03 "
        "082CD:3033"}},
      {" \tFILE\t1H\t/NOMSG  ",
       {0, "", "set FILE=0001;",
        "08102:81 08105:0812 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:46494C45 081A8:010120 "
        "081AC:0100"}},
      {" FILE ;21",
       {0, "CURRENT ATTRIBUTE BYTE = 20 \r\n    ARCHIVE BIT ON\r\n", "get FILE;",
        "08102:81 08105:0809 0810B:01 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45 081AC:20 082B1:3230"}},
      {" 'it''s' 20 /NOMSG",
       {0, "", "set it's=0020;",
        "08102:81 08105:0812 0810B:03 08115:01 0811E:A6 08120:3F818001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:69742773 081A8:010120 "
        "081AC:2000"}},
      {" NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN 20",
       {0, "NEW ATTRIBUTE BYTE = 20 \r\n    ARCHIVE BIT ON\r\n",
        "set NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN=0020;",
        "08102:81 08105:0843 0810B:02 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08154:AD "
        "08168:"
        "4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E"
        "4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E4E 081A8:010120 081AC:20 082CD:3230"}},
      {" locked",
       {1, "DISPLAY CURRENT ATTRIBUTE BYTE ERROR\r\n", "get LOCKED;",
        "08102:81 08105:0807 0810B:01 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD 08168:4C4F434B4544"}},
      {" locked 20 /nomsg",
       {1, "UPDATE ATTRIBUTE BYTE ERROR\r\n", "set LOCKED=0020;",
        "08102:81 08105:0811 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08150:01208001AE 08168:4C4F434B4544 081A8:010120 "
        "081AC:2000"}},
      {" missing /nomsg",
       {1, "DISPLAY CURRENT ATTRIBUTE BYTE ERROR\r\n", "get MISSING;",
        "08102:81 08105:080F 0810B:02 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08150:01208001AE 08168:4D495353494E47 081AD:00"}},
      {" FILE 08",
       {1, "UPDATE ATTRIBUTE BYTE ERROR\r\n", "set FILE=0008;",
        "08102:81 08105:0808 0810B:02 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08154:AD 08168:46494C45 081A8:010120 081AC:08"}},
      {"", {2, e, "", ""}},
      {" ",
       {2, e, "",
        "08102:81 08105:0801 08115:01 0811E:A6 08124:68 0812D:02 08136:AC 0813C:A8 08149:20 "
        "0814E:AD 08154:AD"}},
      {" ;",
       {2, e, "",
        "08102:81 08105:0802 08115:01 0811E:A6 08124:68 0812D:02 08136:AC 0813C:A8 08149:20 "
        "0814E:AD 08154:AD"}},
      {" /NOMSG",
       {2, e, "",
        "08102:81 08105:0807 0810B:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC 0813C:A8 "
        "08149:20 0814E:AD 08150:01208001AE 081AD:00"}},
      {" FILE 121",
       {2, e, "",
        "08102:81 08105:0809 0810B:0110 08112:06 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
      {" FILE 0021",
       {2, e, "",
        "08102:81 08105:080A 0810B:0110 08112:06 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
      {" FILE XY",
       {2, e, "",
        "08102:81 08105:0808 0810B:0108 08112:06 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
      {" FILE -1",
       {2, e, "",
        "08102:81 08105:0808 0810B:0108 08112:06 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
      {" FILE 21 3",
       {2, e, "",
        "08102:81 08105:080A 0810B:020C 08112:09 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 08138:05208001AD 08149:20 0814E:AD 08154:AD 08168:46494C45 081A8:010120 "
        "081AC:21"}},
      {" FILE ++",
       {2, e, "",
        "08102:81 08105:0808 08109:40 0810B:0101 08112:06 08115:01 0811E:A6 08120:3F808001A7 "
        "0812D:02 08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
      {" /MSG /NOMSG FILE",
       {2, e, "",
        "08102:81 08105:0811 0810B:0110 08112:06 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08150:01208001AE"}},
      {" FILE,, /NOMSG",
       {2, e, "",
        "08102:81 08105:080E 0810B:03 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05 0813A:8001AD 08149:20 0814E:AD 08150:01208001AE 08168:46494C45 081A8:0101 "
        "081AD:00"}},
      {" FILE ''",
       {2, e, "",
        "08102:81 08105:0808 0810B:02 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05 0813A:8001AD 08149:20 0814E:AD 08154:AD 08168:46494C45 081A8:010101"}},
      {" ,21",
       {2, e, "",
        "08102:81 08105:0804 0810B:02 08115:01 0811E:A6 08120:3F 08122:8001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08154:AD 081A8:010120 081AC:21"}},
      {" NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
       {2, e, "",
        "08102:81 08105:0842 0810C:10 08112:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD"}},
      {" (FILE 20)",
       {0, "NEW ATTRIBUTE BYTE = 20 \r\n    ARCHIVE BIT ON\r\n", "set FILE=0020;",
        "08102:81 08105:080A 0810B:02 08115:01 0811E:A6 08120:3F808001A7 0812D:02 08136:AC "
        "08138:05208001AD 08149:20 0814E:AD 08154:AD 08168:46494C45 081A8:010120 081AC:20 "
        "082CD:3230"}},
      {" FILE) 20",
       {2, e, "",
        "08102:81 08105:0809 0810C:1C 08112:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD"}},
      {" FILE=21",
       {2, e, "",
        "08102:81 08105:0808 0810C:0C 08112:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD"}},
      {" /X FILE",
       {2, e, "",
        "08102:81 08105:0808 0810C:0C 08112:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD"}},
      {" 'FILE",
       {2, e, "",
        "08102:81 08105:0806 0810C:04 08112:01 08115:01 0811E:A6 08124:68 0812D:02 08136:AC "
        "0813C:A8 08149:20 0814E:AD 08154:AD"}},
      {" FILE 'x'y",
       {2, e, "",
        "08102:81 08105:080A 0810B:0104 08112:06 08115:01 0811E:A6 08120:3F808001A7 0812D:02 "
        "08136:AC 0813C:A8 08149:20 0814E:AD 08154:AD 08168:46494C45"}},
  };
  return cases;
}

// Compares the parts one by one, so a failure tells whether the status, the text, the calls or the
// memory went wrong, and `what` tells for which tail.
void expect_trace(const RunTrace& got, const RunTrace& expected, const std::string& what) {
  EXPECT_EQ(got.status, expected.status) << what;
  EXPECT_EQ(got.console, expected.console) << what;
  EXPECT_EQ(got.calls, expected.calls) << what;
  EXPECT_EQ(got.changed, expected.changed) << what;
}

TEST(AttributeCommandTraceTest, EachTailLeavesTheSameMemoryOutputAndCalls) {
  for (const TailCase& c : tail_cases())
    expect_trace(trace_run(c.tail), c.expected, '"' + c.tail + '"');
}

// A parse kept for the next command leaves every tail exactly as its own parse does: taken again
// for the same tail, and never for another one, however little they differ.
TEST(AttributeCommandTraceTest, AKeptParseLeavesWhatTheParseWould) {
  // Outlives every command of the test, while each trace_run() has its own memory and files. The
  // memo is thus the only thing carried from one run to the next, and any difference from the
  // table comes from it.
  ParseMemo memo;
  const std::vector<TailCase>& cases = tail_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TailCase& c = cases[i];
    // The remainder makes the first tail follow the last one, so every tail has a neighbour.
    const TailCase& next = cases[(i + 1) % cases.size()];
    // Each tail twice (the second run takes the kept parse), then the next one, then this one
    // again after it.
    for (const char* run : {"first", "again"})
      expect_trace(trace_run(c.tail, &memo), c.expected, '"' + c.tail + "\" " + run);
    // Checks that the parse kept for c.tail is not handed to another tail; the line after it
    // checks that returning to c.tail still gives the right result.
    expect_trace(trace_run(next.tail, &memo), next.expected, '"' + next.tail + "\" after another");
    expect_trace(trace_run(c.tail, &memo), c.expected, '"' + c.tail + "\" back");
  }
  // Tails that differ in one byte, or by a character more.
  const std::pair<std::string, std::string> near[] = {
      {" FILE 20 /NOMSG", " FILE 21 /NOMSG"},
      {" FILE 21", " FILE 21 "},
      {" FILE", " FILE\r"},
      {" FILE 21 /NOMSG", " FILE 21 /NOMSG /X"},
      {" " + std::string(63, 'N') + " 20", " " + std::string(63, 'N') + " 21"}};
  for (const auto& [a, b] : near) {
    // Traced without a memo, these are the expected values for the runs that share one.
    const RunTrace fresh_a = trace_run(a), fresh_b = trace_run(b);
    // The two tails must leave different traces, or taking the wrong parse would go unnoticed. "
    // FILE 21" and " FILE 21 " make the same call, but the tail length kept at 08106h is 08 for
    // one and 09 for the other.
    ASSERT_NE(fresh_a.changed + fresh_a.calls, fresh_b.changed + fresh_b.calls) << a;
    // Running a, b and then a again tries the confusion in both directions, the shorter tail after
    // the longer one included.
    expect_trace(trace_run(a, &memo), fresh_a, '"' + a + '"');
    expect_trace(trace_run(b, &memo), fresh_b, "\"" + b + "\" after the other");
    expect_trace(trace_run(a, &memo), fresh_a, "\"" + a + "\" after the other");
  }
}

// Over a data area other than the one laid out, the same tail is parsed again, not taken from
// the memo: a header on the file name's row, as a caller that changes the command's table would
// ask for (its area then begins at Layout::end), or the message switch's 1 cleared.
TEST(AttributeCommandTraceTest, AKeptParseIsForTheDataAreaAsLaidOut) {
  // Lambdas without captures convert to the plain function pointers that trace_run() takes as
  // `alter`.
  void (*const alterations[])(Memory&) = {
      [](Memory& m) {
        const parser::ParamDescriptor row(m, Far{kData, Layout::table});
        row.output() = Layout::end;
        // Adds the header option to those the row already has, so the rest of its parsing stays
        // the same.
        row.options() = static_cast<std::uint16_t>(row.options() | parser::OPT_HEADER);
      },
      [](Memory& m) {
        m.set_byte(Far{kData, Layout::message_switch}, 0);
      },
  };
  for (const std::string tail : {" FILE 21", " FILE"}) {
    for (std::size_t i = 0; i < std::size(alterations); ++i) {
      // A new memo for each pair of tail and alteration, so the one parse it can hold at the
      // altered run is that of the plain run just before.
      ParseMemo memo;
      const RunTrace plain = trace_run(tail, &memo);
      // Traced without the memo, this is what the altered area must give when the tail is really
      // parsed over it.
      const RunTrace altered = trace_run(tail, nullptr, alterations[i]);
      // Makes sure the alteration has a visible effect; if both traces were equal, a parse wrongly
      // taken from the memo would pass the checks below.
      ASSERT_NE(plain.console + plain.changed, altered.console + altered.changed) << i;
      const std::string what = '"' + tail + "\" altered " + std::to_string(i);
      // The memo holds a parse of this very tail but over the area as laid out, and using it here
      // would bring back the plain result.
      expect_trace(trace_run(tail, &memo, alterations[i]), altered, what);
      // The reverse case: the altered run must not leave a parse behind that the normal layout
      // would then pick up.
      expect_trace(trace_run(tail, &memo), plain, what + ", then as laid out");
    }
  }
}

}  // namespace
}  // namespace attrbyte::command
