/*
 * Runs whole parses over small tables and checks the codes, columns, counts, output areas and
 * table rows they leave behind. A test loads a table, may preset some areas, then parses a text;
 * the parser prepares the rows and their areas first and stores values after that. The expected
 * triple holds the result code, the error column and the number of values stored. An interrupted
 * parse goes on through the fixture's resume call, which depends on state kept in the parser and
 * in the request, so the order of those calls matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse_fixture.hpp"
#include "support/allocation_counter.hpp"

namespace attrbyte::parser::testing {
namespace {

// The attribute command's table: file name, attribute byte behind a header, and /MSG.
Table attribute_table() {
  // Rows are numbered in the order they are added, from 0, and the tests address them by that
  // number.
  Table t;
  t.add({.first = 1, .area = "file", .length = 63, .types = VT_STRING, .options = OPT_ZERO_PAD});
  t.add({.first = 2, .area = "attr", .length = 1, .types = VT_HEX, .options = OPT_HEADER});
  t.add({.name = "MSG",
         .abbreviation = 1,
         .area = "msg",
         .length = 1,
         .types = VT_STRING,
         .options = OPT_KEEP_CONTENTS | OPT_SWITCH});
  return t;
}

class AttributeTableTest : public ParseFixture {
 protected:
  void SetUp() override {
    // The table must be loaded before an area can be set by name. The 1 lets a test see whether a
    // parse changed the switch's area.
    load(attribute_table());
    set("msg", {1});
  }
};

TEST_F(AttributeTableTest, AFileAnAttributeAndTheSwitch) {
  EXPECT_EQ(parse(" TEST.TXT 21 /NOMSG"), (Result{PR_OK, 0, 3}));
  EXPECT_EQ(str("file"), "TEST.TXT");
  EXPECT_EQ(bytes("file")[8], 0);  // padded with 00h
  // A header of 4 bytes comes before the value: the ordinal 1, the length 1, the value type and a
  // 0, then the byte 21h.
  EXPECT_EQ(bytes("attr"), (Bytes{0x01, 0x01, 0x20, 0x00, 0x21}));
  EXPECT_EQ(bytes("msg"), (Bytes{0}));
  // The defaults that the preparation wrote into the table stay there.
  EXPECT_EQ(row(0).output_end(), row(0).output() + 62);
  EXPECT_EQ(row(1).output_end(), row(1).output() + 4);
  EXPECT_EQ(row(2).output_end(), row(2).output());
  EXPECT_EQ(row(0).last_position(), 1);
  EXPECT_EQ(row(1).last_position(), 2);
  EXPECT_EQ(row(2).accepted_types(), VT_HEX);
}

TEST_F(AttributeTableTest, FailuresAndTheirColumns) {
  struct Case {
    std::string text;
    Result expected;
  };
  // Columns count from 1 and name the separator before the failing token: in " a.b /X" the blank
  // is character 5 and the '/' character 6. A parenthesis still open at the end is reported one
  // past the text, so " (a.b", of 5 characters, gives 6.
  const Case cases[] = {
      {" a.b /X", {PR_NO_MATCH, 5, 1}},
      {" a.b 2 3", {PR_NO_MATCH, 7, 2}},
      {" a.b)", {PR_PARENTHESES, 1, 0}},
      {" (a.b", {PR_PARENTHESES, 6, 1}},
      {" a.b ++ 21", {PR_CONTINUE, 5, 1}},
      {" a.b , 121", {PR_NO_ROOM, 6, 1}},
      {" a.b XY", {PR_BAD_VALUE, 5, 1}},
      {" /MSG /NOMSG", {PR_NO_ROOM, 6, 1}},
      {" a.b 'x", {PR_SYNTAX, 5, 1}},
      {" =x", {PR_SYNTAX, 1, 0}},
      {" MSG=1", {PR_NO_MATCH, 1, 0}},
      {" /MSG=1", {PR_NO_MATCH, 1, 0}},
      {" " + std::string(64, 'F'), {PR_NO_ROOM, 1, 0}},
  };
  for (const Case& c : cases) {
    load(attribute_table());
    EXPECT_EQ(parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST_F(AttributeTableTest, AnEmptySecondValueGetsAHeaderAndAThirdValueFindsNoRow) {
  // The second comma ends an empty value that takes position 2, so 21 becomes position 3, which no
  // row covers.
  EXPECT_EQ(parse(" a.b,,21"), (Result{PR_NO_MATCH, 6, 2}));
  // An empty value still gets ordinal 1 and the field's length 1; its type and data stay 0.
  EXPECT_EQ(bytes("attr"), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(AttributeTableTest, ContinuationCommentsAndTheValueLimit) {
  EXPECT_EQ(parse(" a.b ++ 21"), (Result{PR_CONTINUE, 5, 1}));
  EXPECT_NE(request().control() & CTL_CONTINUE, 0);
  EXPECT_EQ(bytes("attr"), (Bytes{0, 0, 0, 0, 0}));  // 21 was never read

  load(attribute_table());
  // The ';' ends the text, so the 21 behind it is not stored as a second value.
  EXPECT_EQ(parse(" a.b ; comment 21"), (Result{PR_OK, 0, 1}));

  load(attribute_table());
  set("msg", {1});
  // The limit stops the parse after the file name: the attribute area is prepared but gets no
  // value, and the switch's area keeps its 1 because its row has OPT_KEEP_CONTENTS.
  EXPECT_EQ(parse(" a.b 21 /nomsg", {.max_values = 1}), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(bytes("attr"), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes("msg"), (Bytes{1}));
}

// CTL_KEEP_CONTENTS acts on the whole table: neither blanks nor zeros are written into rows that
// get no value.
TEST_F(AttributeTableTest, KeepContentsLeavesEveryAreaAlone) {
  set("file", Bytes(63, 'x'));
  set("attr", {9, 9, 9, 9, 9});
  EXPECT_EQ(parse(" /M", {.control = CTL_KEEP_CONTENTS}), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(bytes("file"), Bytes(63, 'x'));
  EXPECT_EQ(bytes("attr"), (Bytes{9, 9, 9, 9, 9}));
  EXPECT_EQ(bytes("msg"), (Bytes{1}));
  EXPECT_EQ(request().control(), CTL_KEEP_CONTENTS);
}

// The fields are filled with junk first, so a parse that left one of them alone would be noticed.
// A resumed parse differs: it keeps the old error column.
TEST_F(AttributeTableTest, TheRequestIsResetWhenAParseStarts) {
  ParseRequest r = request();
  r.reserved_1() = 0x1111;
  r.reserved_2() = 0x2222;
  r.error_column() = 0x3333;
  r.values_stored() = 0x44;
  r.result() = 0x55;
  EXPECT_EQ(parse(" a.b"), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(request().reserved_1(), 0);
  EXPECT_EQ(request().reserved_2(), 0);
  EXPECT_EQ(request().error_column(), 0);
  EXPECT_EQ(request().result(), PR_OK);
}

// A leading prefix row, then two positional strings and a keyword.
Table prefix_table() {
  // The prefix row is number 0 because only a first row can serve as one.
  Table t;
  t.add({.first = PREFIX_POSITION, .area = "pre", .length = 8, .types = VT_STRING});
  t.add({.first = 1, .area = "p1", .length = 8, .types = VT_STRING});
  t.add({.first = 2, .area = "p2", .length = 8, .types = VT_STRING});
  t.add({.name = "K", .area = "k", .length = 8, .types = VT_STRING});
  return t;
}

TEST_F(ParseFixture, TheLeadingPrefix) {
  struct Case {
    std::string text;
    std::string pre, p1, p2;
    Result result;
  };
  // A prefix is the first token, unquoted and outside parentheses, with ':' as its last character.
  // Just that last colon is dropped, so "A:: B" stores "A:". In "A:,B" the comma then gives
  // position 1 an empty value, which makes three values.
  const Case cases[] = {
      {"A: B D", "A", "B", "D", {PR_OK, 0, 3}}, {"A:B D", "", "A:B", "D", {PR_OK, 0, 2}},
      {"'A:' B", "", "A:", "B", {PR_OK, 0, 2}}, {"(A:) B", "", "A:", "B", {PR_OK, 0, 2}},
      {"A:: B", "A:", "B", "", {PR_OK, 0, 2}},  {"A:,B", "A", "", "B", {PR_OK, 0, 3}},
      {"A:", "A", "", "", {PR_OK, 0, 1}},       {"K=1 A:", "", "A:", "", {PR_OK, 0, 2}},
      {": B", "", ":", "B", {PR_OK, 0, 2}},  // a prefix needs 2 characters
  };
  for (const Case& c : cases) {
    load(prefix_table());
    EXPECT_EQ(parse(c.text), c.result) << c.text;
    EXPECT_EQ(str("pre"), c.pre) << c.text;
    EXPECT_EQ(str("p1"), c.p1) << c.text;
    EXPECT_EQ(str("p2"), c.p2) << c.text;
  }

  // The prefix row is searched no more once its value is stored: a second prefix-like token is
  // a positional value, and a table of the prefix row alone then matches nothing.
  load(prefix_table());
  EXPECT_EQ(parse("A: B: D"), (Result{PR_OK, 0, 3}));
  EXPECT_EQ(str("p1"), "B:");
  Table only;
  only.add({.first = PREFIX_POSITION, .area = "pre", .length = 8, .types = VT_STRING});
  load(only);
  EXPECT_EQ(parse("A: B"), (Result{PR_NO_MATCH, 2, 1}));  // the column of the ':'

  // A prefix row that is not the first row is never used as one.
  Table later;
  later.add({.first = 1, .area = "p1", .length = 8, .types = VT_STRING});
  later.add({.first = PREFIX_POSITION, .area = "pre", .length = 8, .types = VT_STRING});
  load(later);
  EXPECT_EQ(parse("A: B"), (Result{PR_NO_MATCH, 3, 1}));
  EXPECT_EQ(str("p1"), "A:");
  // A prefix row that takes no strings refuses the value.
  Table hex;
  hex.add({.first = PREFIX_POSITION, .area = "pre", .length = 8, .types = VT_HEX});
  load(hex);
  // The failure is PR_NO_ROOM, not PR_BAD_VALUE, and it comes before anything is stored.
  EXPECT_EQ(parse("A: B"), (Result{PR_NO_ROOM, 1, 0}));
}

// A keyword FILE and two positional strings.
Table keyword_table() {
  Table t;
  t.add({.name = "FILE", .area = "file", .length = 8, .types = VT_STRING});
  t.add({.first = 1, .area = "p1", .length = 8, .types = VT_STRING});
  t.add({.first = 2, .area = "p2", .length = 8, .types = VT_STRING});
  return t;
}

TEST_F(ParseFixture, KeywordsSwitchesAndTheContinuationMark) {
  struct Case {
    std::string text;
    Result result;
    std::string file, p1, p2;
    int file_occurrences;
  };
  // Inside parentheses '=' merely separates, so "(FILE=x)" gives the positional values FILE and X,
  // and "(=x)" an empty one and X. Outside them, a second '=' ends the value: "FILE=x=y" stores X
  // under FILE and Y at position 1. Directly after "FILE=", "++" and "/X" are plain values.
  const Case cases[] = {
      {"FILE=", {PR_OK, 0, 1}, "", "", "", 1},
      {"FILE= ;x", {PR_OK, 0, 1}, "", "", "", 1},
      {"FILE=)", {PR_PARENTHESES, 5, 0}, "", "", "", 0},
      {"(FILE=x)", {PR_OK, 0, 2}, "", "FILE", "X", 0},
      {"FILE=x=y", {PR_OK, 0, 2}, "X", "Y", "", 1},
      {"FILE=(=x)", {PR_OK, 0, 2}, "", "X", "", 1},
      {"FILE = x", {PR_OK, 0, 1}, "X", "", "", 1},
      {"=x", {PR_SYNTAX, 1, 0}, "", "", "", 0},
      {"(=x)", {PR_OK, 0, 2}, "", "", "X", 0},
      {"/", {PR_OK, 0, 1}, "", "/", "", 0},
      {"'++'", {PR_OK, 0, 1}, "", "++", "", 0},
      {"FILE=++", {PR_OK, 0, 1}, "++", "", "", 1},
      {"FILE=/X", {PR_OK, 0, 1}, "/X", "", "", 1},
      {"()", {PR_OK, 0, 0}, "", "", "", 0},
      {"(A,)", {PR_OK, 0, 1}, "", "A", "", 0},
      {"A,B)", {PR_PARENTHESES, 2, 1}, "", "A", "", 0},
      {"A,,", {PR_OK, 0, 2}, "", "A", "", 0},
      {"'FILE' = x", {PR_NO_MATCH, 1, 0}, "", "", "", 0},
      {"FILE=a FILE=b", {PR_NO_ROOM, 12, 1}, "A", "", "", 1},
  };
  for (const Case& c : cases) {
    load(keyword_table());
    EXPECT_EQ(parse(c.text), c.result) << c.text;
    EXPECT_EQ(str("file"), c.file) << c.text;
    EXPECT_EQ(str("p1"), c.p1) << c.text;
    EXPECT_EQ(str("p2"), c.p2) << c.text;
    // Tells an empty value from none: after "FILE=" the area reads as empty but the row counts 1,
    // while after "FILE=)" it counts 0.
    EXPECT_EQ(row(0).occurrences(), c.file_occurrences) << c.text;
  }
  // An empty keyword value is padded with 00h though the string area was pre-filled with blanks.
  load(keyword_table());
  // The comma ends the empty keyword value and adds no empty positional one, so A takes position 1
  // and the area of p2 keeps its blanks.
  EXPECT_EQ(parse("FILE=,A"), (Result{PR_OK, 0, 2}));
  EXPECT_EQ(bytes("file"), Bytes(8, 0));
  EXPECT_EQ(bytes("p2"), Bytes(8, ' '));
  EXPECT_EQ(str("p1"), "A");
}

TEST_F(ParseFixture, AnEmptyQuotedTextAtTheEndIsAValueLikeTheSameTextFollowedByABlank) {
  for (const char* text : {"A ''", "A '' ", "A '',"}) {
    load(keyword_table());
    EXPECT_EQ(parse(text), (Result{PR_OK, 0, 2})) << text;
    EXPECT_EQ(row(2).occurrences(), 1) << text;
    EXPECT_EQ(row(2).given(), 0x80) << text;
    // Zeros prove that an empty value was stored; a row without one would still show the blanks of
    // the preparation.
    EXPECT_EQ(bytes("p2"), Bytes(8, 0)) << text;
  }
}

// Reaching the limit is success even with the ')' missing, although an unclosed parenthesis at the
// end of a text is otherwise an error. The depth goes back to 0, so nothing is left open.
TEST_F(ParseFixture, TheValueLimitEndsTheParseWithParenthesesOpen) {
  load(keyword_table());
  EXPECT_EQ(parse("(A B D", {.max_values = 2}), (Result{PR_OK, 0, 2}));
  EXPECT_EQ(state().paren_depth, 0);
}

TEST_F(ParseFixture, EmptyTablesAndEmptyTexts) {
  load(keyword_table());
  // Matches two rows first, so the empty table is then tried on a parser that has already been
  // used.
  EXPECT_EQ(parse("A B"), (Result{PR_OK, 0, 2}));
  Table empty;
  load(empty);
  // Positional, switch and keyword tokens fail alike in a table without rows, while a text without
  // tokens succeeds.
  EXPECT_EQ(parse("A"), (Result{PR_NO_MATCH, 1, 0}));
  EXPECT_EQ(parse("/X"), (Result{PR_NO_MATCH, 1, 0}));
  EXPECT_EQ(parse("X=1"), (Result{PR_NO_MATCH, 1, 0}));
  EXPECT_EQ(parse(""), (Result{PR_OK, 0, 0}));
  EXPECT_EQ(parse("  ; nothing"), (Result{PR_OK, 0, 0}));

  // A text of length 0 is empty wherever it lies, at an offset that is a multiple of 16 too.
  load(keyword_table());
  for (std::uint16_t offset : {std::uint16_t{0x0000}, std::uint16_t{0x0100}, kTextOffset}) {
    EXPECT_EQ(parse("", {.text_offset = offset}), (Result{PR_OK, 0, 0})) << offset;
    // An empty text must not count as an empty value for position 1.
    EXPECT_EQ(row(1).occurrences(), 0);
  }
}

TEST_F(ParseFixture, TextSegmentZeroToTwoIsTheCallersDataSegment) {
  for (std::uint16_t segment : {0, 1, 2}) {
    load(keyword_table());
    EXPECT_EQ(parse("A B", {.text_segment = segment, .text_offset = 0x7000}),
              (Result{PR_OK, 0, 2}));
    // The real segment is written back into the request in place of the 0, 1 or 2 passed in.
    EXPECT_EQ(request().text_segment(), kDataSegment);
    EXPECT_EQ(str("p1"), "A");
    EXPECT_EQ(str("p2"), "B");
  }
}

TEST_F(ParseFixture, TheTablePreparationWritesItsDefaults) {
  Table t;
  // Length 0 becomes 1, no types becomes VT_STRING, and a last position below the first is raised
  // to the first, here from 1 to 3.
  t.add({.first = 3, .last = 1, .area = "a", .length = 0, .types = 0});
  t.add({.first = 0xF5, .last = 1, .area = "b", .length = 2, .types = VT_DECIMAL | VT_HEX});
  t.add({.name = "S",
         .area = "s",
         .length = 1,
         .types = VT_STRING | VT_DECIMAL,
         .options = OPT_SWITCH});
  t.add({.first = 1, .area = "h", .length = 3, .types = VT_STRING, .options = OPT_HEADER});
  t.add({.first = 2, .area = "z", .length = 3, .types = VT_STRING, .options = OPT_ZERO_PAD});
  // The explicit end gives this row 6 bytes, more than its field length of 3, so it shows which of
  // the two the filling follows.
  t.add({.first = 4,
         .area = "x",
         .length = 3,
         .types = VT_STRING,
         .area_size = 6,
         .explicit_end = true});
  load(t);
  set("x", {'q', 'q', 'q', 'q', 'q', 'q'});
  // With no text to read, all that the checks below see was written by the preparation.
  EXPECT_EQ(parse(""), (Result{PR_OK, 0, 0}));
  EXPECT_EQ(row(0).field_length(), 1);
  EXPECT_EQ(row(0).last_position(), 3);
  EXPECT_EQ(row(0).accepted_types(), VT_STRING);
  EXPECT_EQ(row(0).output_end(), row(0).output());
  EXPECT_EQ(row(1).last_position(), 1);  // F5h lies above EFh: kept
  EXPECT_EQ(row(2).accepted_types(), VT_HEX);
  // The 4 header bytes and the 3 value bytes make 7, the last of them at +6.
  EXPECT_EQ(row(3).output_end(), row(3).output() + 6);
  EXPECT_EQ(bytes("a"), (Bytes{' '}));
  EXPECT_EQ(bytes("b"), (Bytes{0, 0}));
  // The first header byte, where ordinals go, starts at 0; the rest of the area is filled with
  // blanks like that of any string row without OPT_ZERO_PAD.
  EXPECT_EQ(bytes("h"), (Bytes{0, ' ', ' ', ' ', ' ', ' ', ' '}));
  EXPECT_EQ(bytes("z"), (Bytes{0, 0, 0}));
  EXPECT_EQ(bytes("x"), Bytes(6, ' '));  // an explicit end: the whole area
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(row(i).next_free(), row(i).output());
    EXPECT_EQ(row(i).occurrences(), 0);
    EXPECT_EQ(row(i).given(), 0);
  }
}

TEST_F(ParseFixture, TablesOfNineHundredNinetyNineAndOneThousandRows) {
  Table t;
  // 999 keyword rows and one positional row make 1000, one too many; the second table has 998 and
  // one.
  for (int i = 0; i < 999; ++i)
    t.add({.name = "N", .area = "n", .length = 1, .types = VT_STRING});
  t.add({.first = 1, .area = "p", .length = 4, .types = VT_STRING});
  load(t);
  EXPECT_EQ(parse("A"), (Result{PR_TABLE_TOO_LARGE, 0, 0}));
  EXPECT_EQ(row(999).next_free(), row(999).output());  // the 1000th row was prepared
  // The area is blank and holds no A: the table is refused after its preparation but before a
  // value is stored.
  EXPECT_EQ(bytes("p"), Bytes(4, ' '));
  EXPECT_EQ(str("p"), "");

  Table fits;
  for (int i = 0; i < 998; ++i)
    fits.add({.name = "N", .area = "n", .length = 1, .types = VT_STRING});
  fits.add({.first = 1, .area = "p", .length = 4, .types = VT_STRING});
  load(fits);
  // The matching row is the last of 999, so the search must also reach the end of the largest
  // table allowed.
  EXPECT_EQ(parse("A"), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(str("p"), "A");
}

TEST_F(ParseFixture, AGroupRowMustPointPastItself) {
  // The group row is number 1: target 1 points at itself and target 0 at the row before it. Both
  // are refused before the text is read.
  for (int target : {1, 0}) {
    Table t;
    t.add({.first = 1, .area = "p", .length = 4, .types = VT_STRING});
    const int g = t.add({.name = "G", .options = OPT_GROUP});
    t.add({.first = 1, .area = "q", .length = 4, .types = VT_STRING});
    t.force_group_output(g, target);
    load(t);
    EXPECT_EQ(parse("A"), (Result{PR_BAD_GROUP, 0, 0})) << target;
    EXPECT_EQ(row(2).next_free(), 0) << "the row after the failing one is not prepared";
    EXPECT_EQ(bytes("p"), Bytes(4, ' '));  // the rows before it are
  }
}

TEST_F(ParseFixture, ContinuationTextsWrittenOverTheFirstText) {
  Table t;
  t.add({.first = 1,
         .last = 9,
         .area = "v",
         .length = 8,
         .types = VT_STRING,
         .options = OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER,
         .area_size = 60,
         .explicit_end = true});
  load(t);
  // "++" stops the parse with A stored. The text that follows is laid over the same buffer and
  // read with the first text's length of 4, which is why "B D " has a blank at its end.
  EXPECT_EQ(parse("A ++"), (Result{PR_CONTINUE, 2, 1}));
  EXPECT_EQ(resume("B D "), (Result{PR_OK, 0, 3}));
  EXPECT_EQ(request().control() & CTL_CONTINUE, 0);
  EXPECT_EQ(request().error_column(), 2);  // as the interrupted call wrote it
  // Each slot is a header of 4 bytes (ordinal, actual length, type, 0) and the text. Three slots
  // of 5 bytes fill 0 to 14, and a 0 follows the last.
  Bytes expected = {1, 1, VT_STRING, 0, 'A', 2, 1, VT_STRING, 0, 'B', 3, 1, VT_STRING, 0, 'D', 0};
  expected.resize(60, ' ');  // the rest of the pre-filled area
  EXPECT_EQ(bytes("v"), expected);

  // Without the blank the rest of the buffer (the first text's last '+') is read as well.
  load(t);
  EXPECT_EQ(parse("A ++"), (Result{PR_CONTINUE, 2, 1}));
  EXPECT_EQ(resume("B D"), (Result{PR_OK, 0, 3}));
  EXPECT_EQ(row(0).occurrences(), 3);
  // The third slot starts at 10, so its length is at 11 and its text at 14 and 15.
  EXPECT_EQ(bytes("v")[11], 2);  // the slot of "D+"
  EXPECT_EQ(bytes("v")[14], 'D');
  EXPECT_EQ(bytes("v")[15], '+');

  // Several continuations in a row; ordinals go on counting across them.
  load(t);
  EXPECT_EQ(parse("A ++   "), (Result{PR_CONTINUE, 2, 1}));
  // All these texts are 7 characters long, so each covers the one before it completely. The count
  // grows from 1 to 2, 4 and 5, while the columns start again with each text.
  EXPECT_EQ(resume("B ++   "), (Result{PR_CONTINUE, 2, 2}));
  EXPECT_EQ(resume("D E ++ "), (Result{PR_CONTINUE, 4, 4}));
  EXPECT_EQ(resume("F      "), (Result{PR_OK, 0, 5}));
  EXPECT_EQ(state().position, 5);

  // A failure in the first pass of a resumed call is a column of the continuation text.
  load(t);
  EXPECT_EQ(parse("A B ++"), (Result{PR_CONTINUE, 4, 2}));
  EXPECT_EQ(resume("/X    "), (Result{PR_NO_MATCH, 1, 2}));
}

TEST_F(ParseFixture, ParenthesesAndGroupsStayOpenAcrossAContinuation) {
  load(keyword_table());
  EXPECT_EQ(parse("(++)"), (Result{PR_CONTINUE, 1, 0}));
  EXPECT_EQ(state().paren_depth, 0);  // the ')' behind "++" was counted first

  load(keyword_table());
  EXPECT_EQ(parse("(A ++"), (Result{PR_CONTINUE, 3, 1}));
  // This text is one character shorter than the first, so the old last '+' joins the D.
  EXPECT_EQ(resume("B) D"), (Result{PR_NO_MATCH, 2, 2}));  // "D+" is a third value: no row
  load(keyword_table());
  EXPECT_EQ(parse("(A ++"), (Result{PR_CONTINUE, 3, 1}));
  // The open parenthesis is remembered, so the ')' of the next text closes it and is no error; B
  // goes on at position 2.
  EXPECT_EQ(state().paren_depth, 1);
  EXPECT_EQ(resume("B)   "), (Result{PR_OK, 0, 2}));
  EXPECT_EQ(str("p2"), "B");
}

TEST_F(ParseFixture, ContinueWithNoInterruptedParseStartsANewParse) {
  load(keyword_table());
  // On a parser that never parsed.
  EXPECT_EQ(parse("A B", {.control = CTL_CONTINUE}), (Result{PR_OK, 0, 2}));
  EXPECT_EQ(request().control() & CTL_CONTINUE, 0);
  EXPECT_EQ(str("p1"), "A");
  // After a parse that ended: the areas are prepared again, not added to.
  EXPECT_EQ(parse("D", {.control = CTL_CONTINUE}), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(str("p1"), "D");
  EXPECT_EQ(str("p2"), "");
  // After a failed resumption too.
  EXPECT_EQ(parse("A ++"), (Result{PR_CONTINUE, 2, 1}));
  // A resumption that fails ends the parse, so the flag in the next call starts afresh and Q lands
  // in p1.
  EXPECT_EQ(resume("/X  "), (Result{PR_NO_MATCH, 1, 1}));
  EXPECT_EQ(parse("Q", {.control = CTL_CONTINUE}), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(str("p1"), "Q");
}

// The request is filled by hand so that the counted loop holds nothing but the parser's own work.
// The table can be used 100 times because each parse prepares its rows again; otherwise the second
// round would find no room. The scope's name is qualified in full, as plain testing:: would mean
// attrbyte::parser::testing here.
TEST_F(ParseFixture, ParsingAllocatesNothing) {
  load(attribute_table());
  const std::string text = " test.txt 21 /nomsg";
  memory_.write_bytes(Far{kTextSegment, kTextOffset}, text);
  ParseRequest r = request();
  r.table() = kTable;
  r.text_offset() = kTextOffset;
  r.text_segment() = kTextSegment;
  r.text_length() = static_cast<std::uint16_t>(text.size());
  ::attrbyte::testing::AllocationScope scope;
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(parser_.parse_parameters(kRequest).code, PR_OK);
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace attrbyte::parser::testing
