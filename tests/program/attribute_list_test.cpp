#include "program/attribute_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attrbyte::program {
namespace {

std::string header(const std::string& lines) {
  return std::string(LIST_HEADER) + "\n" + lines;
}

// Every name a store can hold comes back as it was saved, through the escapes only where a line
// needs them.
TEST(AttributeListTest, NamesComeBackAsSaved) {
  const struct {
    std::vector<std::string> components;
    std::string line;
  } cases[] = {
      {{}, "10 ."},
      {{"README.TXT"}, "21 README.TXT"},
      {{"Old Files", "Caf\xC3\xA9.txt"}, "21 Old Files/Caf\xC3\xA9.txt"},
      {{"a\\x0Ab"}, "21 a\\\\x0Ab"},  // a backslash is not an escape
      {{"a\nb", "tab\there"}, "21 a\\x0Ab/tab\\x09here"},
      {{"\xFF\xC3", "del\x7F"}, "21 \\xFF\\xC3/del\\x7F"},  // no UTF-8: one escape a byte
      {{"ends in a blank "}, "21 ends in a blank\\x20"},
      {{"inner blank ", "x"}, "21 inner blank /x"},
      {{"slash/in it"}, "21 slash\\x2Fin it"},
  };
  for (const auto& c : cases) {
    std::string line;
    const std::vector<std::string_view> parts(c.components.begin(), c.components.end());
    // The case without components gets 21h - 11h = 10h, matching its expected "10 ."; the others
    // are written with 21h.
    append_list_line(line, 0x21 - (c.components.empty() ? 0x11 : 0), parts);
    EXPECT_EQ(line, c.line + "\n") << c.line;
    const AttributeList read = parse_attribute_list(header(line));
    ASSERT_TRUE(read.malformed.empty()) << c.line << ": " << read.why;
    ASSERT_EQ(read.entries.size(), 1U);
    EXPECT_EQ(read.entries[0].components, c.components) << c.line;
    EXPECT_EQ(read.entries[0].line, 2U);
  }
}

TEST(AttributeListTest, MalformedLinesAreAllNamed) {
  const AttributeList read = parse_attribute_list(
      header("21 good\n2 short\nzz bad\n21 a\\q\n21 a//b\n21 ../up\n21 x\\x00\n21 \n21 cr\r\n"
             "\n21 x\\x4\n21  lead\nff Lower Case Hex\n"));
  EXPECT_EQ(read.malformed, (std::vector<std::size_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A name may begin with a blank; lower-case digits are read too.
  ASSERT_EQ(read.entries.size(), 3U);
  EXPECT_EQ(read.entries[1].components, std::vector<std::string>{" lead"});
  EXPECT_EQ(read.entries[2].attributes, 0xFF);
  EXPECT_EQ(parse_attribute_list("attrbyte attribute list 2\n").malformed,
            std::vector<std::size_t>{1});
  EXPECT_EQ(parse_attribute_list("").malformed, std::vector<std::size_t>{1});
  EXPECT_TRUE(parse_attribute_list(header("")).malformed.empty());
  // What a Windows editor makes of a list is told as such, not as a wrong first line.
  const struct {
    std::string text, why;
  } edited[] = {
      {std::string(LIST_HEADER) + "\r\n21 a.txt\r\n",
       "its lines end in CR LF, as Windows writes them; a list's lines end in LF alone"},
      {"\xEF\xBB\xBF" + header("21 a.txt\n"),
       "it begins with a byte-order mark, which a list has none of"},
  };
  for (const auto& c : edited) {
    const AttributeList read = parse_attribute_list(c.text);
    // Only the first reported line and the reason are pinned, not whether later lines are reported
    // too.
    EXPECT_EQ(read.malformed.front(), 1U) << c.why;
    EXPECT_EQ(read.why, c.why);
  }
}

TEST(AttributeListTest, FiltersAndLetters) {
  const struct {
    const char* text;
    bool ok;
    std::uint8_t with, without;
  } cases[] = {
      {"+H", true, 0x02, 0}, {"+H-S", true, 0x02, 0x04}, {"-a", true, 0, 0x20},
      {"+D", true, 0x10, 0}, {"+RHSVDA", true, 0x3F, 0}, {"H", false, 0, 0},
      {"+", false, 0, 0},    {"+H-", false, 0, 0},       {"+Q", false, 0, 0},
      {"+H-H", false, 0, 0}, {"++H", false, 0, 0},
  };
  for (const auto& c : cases) {
    BitFilter filter;
    // parse_bit_filter returns a value only on failure, hence the negation. The filter's contents
    // are compared only after a success.
    EXPECT_EQ(!parse_bit_filter(c.text, filter).has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(filter.with, filter.without), std::make_pair(c.with, c.without))
          << c.text;
    }
  }
  // Bit 02h must be set and 04h clear; other bits don't matter. So 22h matches, 26h fails on 04h
  // and 20h fails for lack of 02h.
  BitFilter hidden_not_system{0x02, 0x04};
  EXPECT_TRUE(hidden_not_system.matches(0x22));
  EXPECT_FALSE(hidden_not_system.matches(0x26));
  EXPECT_FALSE(hidden_not_system.matches(0x20));

  EXPECT_EQ(attribute_letters(0x21), "RA");
  EXPECT_EQ(attribute_letters(0x3F), "RHSVDA");
  // Bits 40h and 80h have no letter, so C0h gives an empty text.
  EXPECT_EQ(attribute_letters(0xC0), "");
  std::string out;
  append_letters_result(out, 0x27, "::/X.TXT");
  append_letters_result(out, 0x12, "D");
  // Each letter has a fixed column, so the H of 12h stands under the H of 27h. Bit 10h shows no
  // letter here, though attribute_letters gives D for it; the final D is the path.
  EXPECT_EQ(out, "  A  SHR     ::/X.TXT\n      H      D\n");
}

}  // namespace
}  // namespace attrbyte::program
