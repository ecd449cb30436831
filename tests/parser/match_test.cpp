/*
 * Checks which table row takes a token: switches and keywords by name or abbreviation, positional
 * values by ordinal. Each test builds a Table, lays it out with load, parses a text, then compares
 * the result code with what reached the rows and their output areas. Where parse is called twice
 * without a load between, the second call runs on the memory the first one left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse_fixture.hpp"

namespace attrbyte::parser::testing {
namespace {

TEST_F(ParseFixture, SwitchNamesAbbreviationsAndTheNoForm) {
  Table t;
  t.add({.first = 1, .area = "file", .length = 8, .types = VT_STRING});
  t.add({.name = "MSG",
         .abbreviation = 1,
         .area = "msg",
         .length = 1,
         .options = OPT_SWITCH | OPT_KEEP_CONTENTS});
  struct Case {
    std::string text;
    std::uint16_t code;
    std::uint8_t value;  // of the switch area (1 before the parse)
  };
  // A bare 1 in the area does not prove that the switch was taken, since 1 is also the preset; the
  // code tells a match from a refusal. Only the NO form changes the byte: "/NOM" drops NO and
  // leaves M, which meets the shortest abbreviation of 1.
  const Case cases[] = {
      {"/MSG", PR_OK, 1},         {"/MS", PR_OK, 1},      {"/M", PR_OK, 1},
      {"/NOMSG", PR_OK, 0},       {"/NOMS", PR_OK, 0},    {"/NOM", PR_OK, 0},
      {"/nomsg", PR_OK, 0},       {"a /m", PR_OK, 1},     {"/NO", PR_NO_MATCH, 1},
      {"/MSGX", PR_NO_MATCH, 1},  {"/X", PR_NO_MATCH, 1}, {"MSG=1", PR_NO_MATCH, 1},
      {"/MSG=1", PR_NO_MATCH, 1}, {"'/MSG'", PR_OK, 1},  // quoted: a positional value
      {"(/MSG)", PR_OK, 1},  // after '(' not a switch: the file name "/MSG"
  };
  for (const Case& c : cases) {
    // load must precede set, because it refills the segment and places the areas that set looks
    // up.
    load(t);
    set("msg", {1});
    EXPECT_EQ(parse(c.text).code, c.code) << c.text;
    EXPECT_EQ(bytes("msg")[0], c.value) << c.text;
  }
  load(t);
  EXPECT_EQ(parse("(/MSG)"), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(str("file"), "/MSG");
}

TEST_F(ParseFixture, KeywordNamesWithAbbreviations) {
  struct Case {
    std::uint8_t abbreviation;
    std::string text;
    std::uint16_t code;
  };
  const Case cases[] = {
      {2, "MO=1", PR_OK},
      {2, "MOD=1", PR_OK},
      {2, "MODE=1", PR_OK},
      {2, "M=1", PR_NO_MATCH},
      {2, "MODES=1", PR_NO_MATCH},
      {0, "MODE=1", PR_OK},
      {0, "MOD=1", PR_NO_MATCH},
      {2, "mo=1", PR_OK},
      {2, "'MODE' =1", PR_NO_MATCH},  // a quoted keyword name matches nothing
      {2, "/MODE", PR_NO_MATCH},      // a keyword row is never a switch
      {2, "NOMODE=1", PR_NO_MATCH},   // keyword names get no NO form
  };
  for (const Case& c : cases) {
    // The table is rebuilt for each case because the shortest abbreviation belongs to the row.
    Table t;
    t.add({.name = "MODE",
           .abbreviation = c.abbreviation,
           .area = "mode",
           .length = 1,
           .types = VT_DECIMAL});
    load(t);
    EXPECT_EQ(parse(c.text).code, c.code) << int{c.abbreviation} << " " << c.text;
    if (c.code == PR_OK) {
      EXPECT_EQ(bytes("mode")[0], 1) << c.text;
    }
  }
}

TEST_F(ParseFixture, TheFirstRowThatTakesTheTokenWins) {
  Table t;
  t.add({.name = "MSG", .abbreviation = 1, .area = "msg", .length = 1, .options = OPT_SWITCH});
  t.add({.name = "MODE", .abbreviation = 1, .area = "mode", .length = 1, .options = OPT_SWITCH});
  load(t);
  // M fits both names, so table order decides; the O in "/MO" below rules out MSG.
  EXPECT_EQ(parse("/M"), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(row(0).occurrences(), 1);
  EXPECT_EQ(row(1).occurrences(), 0);
  EXPECT_EQ(parse("/MO"), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(row(1).occurrences(), 1);

  // A switch named NOTE: /NONOTE is its NO form, /NO its abbreviation, and /NOTE the name TE.
  Table note;
  note.add({.name = "NOTE",
            .abbreviation = 2,
            .area = "note",
            .length = 1,
            .options = OPT_SWITCH | OPT_KEEP_CONTENTS});
  for (const auto& [text, code, value] :
       {std::tuple{"/NONOTE", PR_OK, 0}, std::tuple{"/NO", PR_OK, 1},
        std::tuple{"/NOT", PR_NO_MATCH, 7},  // the name T
        std::tuple{"/NOTE", PR_NO_MATCH, 7}}) {
    // The preset 7 is neither 0 nor 1, so a refused switch must have left the area untouched.
    load(note);
    set("note", {7});
    EXPECT_EQ(parse(text).code, code) << text;
    EXPECT_EQ(bytes("note")[0], value) << text;
  }
}

TEST_F(ParseFixture, PositionalOrdinals) {
  Table t;
  t.add({.first = 1, .area = "one", .length = 4, .types = VT_STRING});
  // Ordinals 2 to 4 fill three one-byte elements, with the explicit end on the third.
  t.add({.first = 2,
         .last = 4,
         .area = "many",
         .length = 1,
         .types = VT_STRING,
         .options = OPT_REPEATABLE | OPT_VARIABLE,
         .area_size = 3,
         .explicit_end = true});
  load(t);
  EXPECT_EQ(parse("A B C D"), (Result{PR_OK, 0, 4}));
  EXPECT_EQ(bytes("many"), (Bytes{'B', 'C', 'D'}));
  // E sits at offset 8, counted from 0, and the stored count starts afresh: 4, not 8.
  EXPECT_EQ(parse("A B C D E"), (Result{PR_NO_MATCH, 8, 4}));

  Table only;  // ordinal 1 is not in 2..4
  only.add({.first = 2,
            .last = 4,
            .area = "many",
            .length = 1,
            .types = VT_STRING,
            .options = OPT_REPEATABLE});
  load(only);
  // The refused token is at offset 0, yet the column is 1.
  EXPECT_EQ(parse("A"), (Result{PR_NO_MATCH, 1, 0}));
}

}  // namespace
}  // namespace attrbyte::parser::testing
