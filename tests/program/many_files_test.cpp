/*
 * Tables of inputs with exact results pin down four pieces of text handling: words such as +R-A
 * turned into set and clear masks, strings escaped for JSON, names read from a list, and results
 * written as lines or JSON. A relative change passes looks_like_relative_change first, then
 * add_relative_change, and its masks are then applied to an attribute byte. Output is compared
 * whole, so a changed blank or key order fails here.
 */
#include "program/many_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace attrbyte::program {
namespace {

// Letters OR their bits into the mask of the sign before them, so +RH-S gives set 01h|02h = 03h
// and clear 04h. A bit ends in one mask alone: in +R-R the later sign moves 01h from set to clear,
// and -R followed by +R as separate arguments moves it the other way.
TEST(RelativeChangeTest, LettersSignsAndTheLastWordOnABit) {
  struct Case {
    std::vector<const char*> arguments;
    std::uint8_t set, clear;
  } cases[] = {
      {{"+R"}, 0x01, 0x00},       {{"-a"}, 0x00, 0x20},       {{"+h", "+S"}, 0x06, 0x00},
      {{"+RH-S"}, 0x03, 0x04},    {{"+r", "-a"}, 0x01, 0x20}, {{"+R-R"}, 0x00, 0x01},
      {{"-R", "+R"}, 0x01, 0x00}, {{"+RHSA"}, 0x27, 0x00},    {{"-rhsa"}, 0x00, 0x27},
  };
  for (const Case& c : cases) {
    RelativeChange change;
    for (const char* argument : c.arguments) {
      ASSERT_TRUE(looks_like_relative_change(argument)) << argument;
      EXPECT_EQ(add_relative_change(argument, change), std::nullopt) << argument;
    }
    EXPECT_EQ(change.set, c.set) << c.arguments[0];
    EXPECT_EQ(change.clear, c.clear) << c.arguments[0];
  }
  RelativeChange change;
  EXPECT_EQ(add_relative_change("+RX", change),
            "+RX: 'X' is no attribute letter; the letters are R (read only), H (hidden), "
            "S (system) and A (archive)");
}

// The shape alone counts: one or more signs, each followed by at least one letter. So -x passes
// although add_relative_change refuses the letter X with a message, while a digit, a blank or a
// sign without a letter fails the test.
TEST(RelativeChangeTest, WhatIsWrittenAsOne) {
  for (const char* yes : {"+R", "-A", "+RH-S", "-x", "+abc"})
    EXPECT_TRUE(looks_like_relative_change(yes)) << yes;
  for (const char* no : {"+", "-", "R", "21", "+-R", "+R-", "--R", "+R1", "+R H", "-0", ""})
    EXPECT_FALSE(looks_like_relative_change(no)) << no;
}

TEST(RelativeChangeTest, OnlyTheSettableBitsCarryOver) {
  RelativeChange change;
  ASSERT_EQ(add_relative_change("+R-A", change), std::nullopt);
  // From 20h, clearing A leaves 00h and setting R gives 01h. From 16h the 10h bit is dropped, 06h
  // stays and R makes it 07h.
  EXPECT_EQ(change.applied_to(0x20), 0x01);
  EXPECT_EQ(change.applied_to(0x16), 0x07);  // a directory's 10h is the volume's to keep
  EXPECT_EQ(change.applied_to(0xC8), 0x01);  // 08h, 40h and 80h cannot be set
}

TEST(JsonStringTest, EscapesAndBytesThatAreNoUtf8) {
  struct Case {
    std::string text, json;
  } cases[] = {
      {"plain.txt", "\"plain.txt\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\n\x1b\x7f", "\"tab\\u0009here\\u000A\\u001B\\u007F\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\\uDCFF\""},
      {"\xc3", "\"\\uDCC3\""},                                   // cut short
      {"\xc0\xaf", "\"\\uDCC0\\uDCAF\""},                        // overlong
      {"\xed\xa0\x80", "\"\\uDCED\\uDCA0\\uDC80\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\uDCF4\\uDC90\\uDC80\\uDC80\""},  // past U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

// Inputs that hold a NUL are given an explicit length, since a plain literal would end at it. With
// null set, LF and CR stay part of the name, but a byte-order mark at the start is still dropped.
TEST(NameReaderTest, LinesOrNulSeparatedNamesWithoutEmptyOnes) {
  struct Case {
    std::string input;
    bool null;
    std::vector<std::string> names;
  } cases[] = {
      {"a\nb c\n", false, {"a", "b c"}},
      {"a\n\n\nlast", false, {"a", "last"}},
      {std::string("with\0nul\n", 9), false, {std::string("with\0nul", 8)}},
      {std::string("a\nb\0c\0\0", 7), true, {"a\nb", "c"}},
      {"", false, {}},
      // Written on Windows: one CR before each LF, and a UTF-8 byte-order mark at the start only.
      {"a\r\n\r\nb\r\n", false, {"a", "b"}},
      {"a\r\r\nb\rc\nd\r", false, {"a\r", "b\rc", "d\r"}},
      {"\xEF\xBB\xBF"
       "a\n\xEF\xBB\xBF"
       "b\n",
       false,
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
      {std::string("\xEF\xBB\xBF"
                   "a\r\0",
                   6),
       true,
       {"a\r"}},
  };
  for (const Case& c : cases) {
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    std::rewind(in);
    NameReader reader(in, c.null);
    std::vector<std::string> names;
    for (std::string name; reader.next(name);)
      names.push_back(name);
    EXPECT_EQ(names, c.names) << c.input;
    // next returns false at the end of the list and on a refusal alike, so the empty error is what
    // tells the two apart.
    EXPECT_EQ(reader.error(), "");
    std::fclose(in);
  }
}

TEST(NameReaderTest, RefusesUtf16Lists) {
  for (const std::string& input :
       {std::string("\xFF\xFE"
                    "a\0\n\0",
                    6),
        std::string("\xFE\xFF\0a\0\n", 6), std::string("a\0\n\0", 4), std::string("\0a\0\n", 4)}) {
    for (const bool null : {false, true}) {
      if (null && input[0] != '\xFF' && input[0] != '\xFE') continue;  // NUL ends a name there
      std::FILE* in = std::tmpfile();
      ASSERT_NE(in, nullptr);
      std::fwrite(input.data(), 1, input.size(), in);
      std::rewind(in);
      NameReader reader(in, null);
      std::string name;
      EXPECT_FALSE(reader.next(name)) << input;
      EXPECT_NE(reader.error().find("UTF-16"), std::string::npos) << input;
      std::fclose(in);
    }
  }
}

TEST(ResultFormTest, LineAndJson) {
  std::string line = "first\n";
  append_line_result(line, 0x21, "A:\\DIR\\F.TXT");
  EXPECT_EQ(line, "first\n21 A:\\DIR\\F.TXT\n");
  EXPECT_EQ(json_result("f", 0x21, {"READ ONLY", "ARCHIVE BIT ON"}, 0, ""),
            "{\"name\": \"f\", \"attributes\": \"21\", \"names\": [\"READ ONLY\", \"ARCHIVE BIT "
            "ON\"], \"letters\": \"RA\", \"status\": 0}\n");
  // A dry run's change: the byte before beside the one it would make.
  EXPECT_EQ(json_result("f", 0x02, {"HIDDEN FILE"}, 0, "", 0x00),
            "{\"name\": \"f\", \"attributes\": \"02\", \"names\": [\"HIDDEN FILE\"], "
            "\"letters\": \"H\", \"old\": \"00\", \"new\": \"02\", \"status\": 0}\n");
  // Without attributes the keys attributes, names and letters are left out, and the error text
  // brings in the error key.
  EXPECT_EQ(json_result("f", std::nullopt, {}, 1, "no such file"),
            "{\"name\": \"f\", \"status\": 1, \"error\": \"no such file\"}\n");
  // Failures have one shape, the name null where the failure is the whole run's.
  EXPECT_EQ(json_failure("f", 1, "no such file"),
            "{\"name\": \"f\", \"status\": 1, \"error\": \"no such file\"}\n");
  EXPECT_EQ(json_failure(std::nullopt, 2, "unknown option '--x'"),
            "{\"name\": null, \"status\": 2, \"error\": \"unknown option '--x'\"}\n");
}

}  // namespace
}  // namespace attrbyte::program
