#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "support/allocation_counter.hpp"

namespace attrbyte::parser {
namespace {

constexpr std::uint16_t kDataSegment = 0x1000;
// An offset that is not a multiple of 16, so that the text's address is normalised.
constexpr Far kText{0x6000, 0x0105};
constexpr std::uint8_t kEnd = NO_CHAR;

// What one call of next_token left, in the fields most cases look at.
struct Tok {
  std::uint16_t code;
  std::string text;
  std::uint8_t flags;
  std::uint8_t delimiter;
  std::uint8_t next_nonblank;
  friend bool operator==(const Tok&, const Tok&) = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  os << "{code " << t.code << ", \"" << t.text << "\", flags " << std::hex << int{t.flags}
     << ", delimiter " << int{t.delimiter} << ", next_nonblank " << int{t.next_nonblank} << std::dec
     << "}";
  return os;
}

class TokenizerTest : public ::testing::Test {
 protected:
  TokenizerTest() : parser_(memory_, kDataSegment) {}

  ParseState& s() { return parser_.state(); }

  // Lays the text out and points the reader at it, as a parse start does.
  void start(const std::string& text) {
    memory_.write_bytes(kText, text);
    parser_.locate_text(kText.segment, kText.offset, static_cast<std::uint16_t>(text.size()));
  }

  Tok call() {
    s().previous_delimiter = s().delimiter;  // the driver copies it before each call
    const Outcome outcome = parser_.next_token();
    EXPECT_EQ(outcome.code, s().token_error);
    std::string text(s().token.begin(), s().token.begin() + s().token_length);
    if (outcome.failed()) {
      // A failure leaves token_length 0 and the characters appended so far, then blanks.
      EXPECT_EQ(s().token_length, 0);
      text.assign(s().token.begin(), s().token.end());
      text.erase(text.find_last_not_of(' ') + 1);
    }
    return Tok{outcome.code, text, s().token_flags, s().delimiter, s().next_nonblank};
  }

  // Every token of the text, read as the driver reads them: stop at TF_END or a failure.
  std::vector<Tok> tokens(const std::string& text, Far at = kText) {
    memory_.write_bytes(at, text);
    parser_.locate_text(at.segment, at.offset, static_cast<std::uint16_t>(text.size()));
    std::vector<Tok> result;
    do {
      result.push_back(call());
    } while ((s().token_flags & TF_END) == 0 && result.back().code == PR_OK && result.size() < 100);
    return result;
  }

  // Text offsets of the state, as 0-based columns of the text.
  int rel(std::uint16_t offset) { return offset - s().text_first; }

  Memory memory_;
  Parser parser_;
};

const Tok kNoToken{PR_OK, "", TF_END, kEnd, kEnd};
Tok syntax(const std::string& so_far, std::uint8_t flags) {
  return Tok{PR_SYNTAX, so_far, flags, kEnd, kEnd};
}

TEST_F(TokenizerTest, BlanksCommasAndTheLookAhead) {
  struct Case {
    std::string text;
    std::vector<Tok> expected;
  };
  const std::vector<Case> cases = {
      {"abc def", {{PR_OK, "ABC", TF_HEX, ' ', 'd'}, {PR_OK, "DEF", TF_END | TF_HEX, kEnd, kEnd}}},
      {"A , B", {{PR_OK, "A", TF_HEX, ',', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"A,B", {{PR_OK, "A", TF_HEX, ',', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"A =B", {{PR_OK, "A", TF_HEX, '=', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"A   ", {{PR_OK, "A", TF_HEX, ' ', kEnd}, kNoToken}},
      {"A,", {{PR_OK, "A", TF_HEX, ',', kEnd}, kNoToken}},
      {"A)B", {{PR_OK, "A", TF_HEX, ')', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {",B", {{PR_OK, "", TF_EMPTY, ',', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"=B", {{PR_OK, "", TF_EMPTY, '=', 'B'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {")", {{PR_OK, "", TF_EMPTY, ')', kEnd}, kNoToken}},
      {"A,,B",
       {{PR_OK, "A", TF_HEX, ',', ','},
        {PR_OK, "", TF_EMPTY, ',', 'B'},
        {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"x\t,\t y", {{PR_OK, "X", 0, ',', 'y'}, {PR_OK, "Y", TF_END, kEnd, kEnd}}},
      {"", {kNoToken}},
      {"   \t ", {kNoToken}},
      {"x'y", {{PR_OK, "X'Y", TF_END, kEnd, kEnd}}},
      {"A;B ;Z", {{PR_OK, "A;B", 0, ' ', ';'}, {PR_OK, "", TF_END | TF_COMMENT, kEnd, kEnd}}},
      {"; all comment", {{PR_OK, "", TF_END | TF_COMMENT, kEnd, kEnd}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokens(c.text), c.expected) << '"' << c.text << '"';
}

TEST_F(TokenizerTest, WhereScanRestsAfterEachKindOfEnd) {
  struct Case {
    std::string text;
    int scan;  // 0-based column after the first call
    int delimiter_at;
  };
  const Case cases[] = {
      {"abc def", 3, 3},                                 // on the first blank after the token
      {"A , B", 2, 2},                                   // on the ',' after blanks
      {"A   =B", 4, 4},  {"A)", 1, 1},   {"ABC", 3, 3},  // one past the end
      {"A   ", 1, 1},  // the look-ahead met the end and was undone
      {"  ;x", 2, 0},  // on the ';' (delimiter_at keeps its earlier value, 0 here)
      {"'ab' x", 4, 4},  {"'ab'", 4, 4},
  };
  for (const Case& c : cases) {
    start(c.text);
    s().delimiter_at = s().text_first;
    call();
    EXPECT_EQ(rel(s().scan), c.scan) << '"' << c.text << '"';
    EXPECT_EQ(rel(s().delimiter_at), c.delimiter_at) << '"' << c.text << '"';
  }
}

TEST_F(TokenizerTest, ParenthesesBeforeATokenAreCountedAndSkipped) {
  start("(A, b)");
  EXPECT_EQ(call(), (Tok{PR_OK, "A", TF_HEX, ',', 'b'}));
  EXPECT_EQ(s().paren_depth, 1);
  EXPECT_EQ(s().previous_delimiter, '(');
  EXPECT_EQ(call(), (Tok{PR_OK, "B", TF_HEX, ')', kEnd}));
  EXPECT_EQ(s().previous_delimiter, ',');
  EXPECT_EQ(call(), kNoToken);
  EXPECT_EQ(s().paren_depth, 1);  // the tokenizer only counts '('; ')' is the driver's

  start(" ( (  A");
  s().paren_depth = 0;
  EXPECT_EQ(call(), (Tok{PR_OK, "A", TF_END | TF_HEX, kEnd, kEnd}));
  EXPECT_EQ(s().paren_depth, 2);

  start("A ( B");
  s().paren_depth = 0;
  EXPECT_EQ(call(), (Tok{PR_OK, "A", TF_HEX, ' ', '('}));
  EXPECT_EQ(s().paren_depth, 0);
  EXPECT_EQ(call(), (Tok{PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}));
  EXPECT_EQ(s().previous_delimiter, '(');
  EXPECT_EQ(s().paren_depth, 1);

  start("(;");
  s().paren_depth = 0;
  s().delimiter = ' ';
  EXPECT_EQ(call(), (Tok{PR_OK, "", TF_END | TF_COMMENT, kEnd, kEnd}));
  EXPECT_EQ(s().paren_depth, 1);
  EXPECT_EQ(s().previous_delimiter, '(');

  start("A(B");  // inside a token '(' is an ordinary character
  s().paren_depth = 0;
  EXPECT_EQ(call(), (Tok{PR_OK, "A(B", TF_END, kEnd, kEnd}));
  EXPECT_EQ(s().paren_depth, 0);
}

TEST_F(TokenizerTest, QuotedTexts) {
  struct Case {
    std::string text;
    std::vector<Tok> expected;
  };
  const std::uint8_t q = TF_QUOTED;
  const std::vector<Case> cases = {
      {"'it''s' x", {{PR_OK, "it's", q, ' ', 'x'}, {PR_OK, "X", TF_END, kEnd, kEnd}}},
      {"''", {{PR_OK, "", q | TF_END | TF_EMPTY, kEnd, kEnd}}},
      {"'' x", {{PR_OK, "", q | TF_EMPTY, ' ', 'x'}, {PR_OK, "X", TF_END, kEnd, kEnd}}},
      {"''''", {{PR_OK, "'", q | TF_END, kEnd, kEnd}}},
      {"'123'", {{PR_OK, "123", q | TF_END, kEnd, kEnd}}},  // no number form
      {"'a' = b", {{PR_OK, "a", q, '=', 'b'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"'a' )", {{PR_OK, "a", q, ')', kEnd}, kNoToken}},
      {"'a',b", {{PR_OK, "a", q, ',', 'b'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"'a'\tb", {{PR_OK, "a", q, ' ', 'b'}, {PR_OK, "B", TF_END | TF_HEX, kEnd, kEnd}}},
      {"'\tx'", {{PR_OK, " x", q | TF_END, kEnd, kEnd}}},  // a tab is stored as a blank
      {"'(;=,)'", {{PR_OK, "(;=,)", q | TF_END, kEnd, kEnd}}},
      {"'''", {syntax("'", q | TF_END)}},
      {"'", {syntax("", 0)}},
      {"'abc", {syntax("abc", q | TF_END)}},
      {"'a'b", {syntax("a", q)}},
      {"'a'=b", {syntax("a", q)}},
      {"'a''", {syntax("a'", q | TF_END)}},  // a doubled quote never closes the text
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokens(c.text), c.expected) << '"' << c.text << '"';
}

TEST_F(TokenizerTest, FirstAndLastCharacterFields) {
  start("'ab''' \tz");
  call();
  EXPECT_EQ(s().first_char, 'a');  // the character after the opening quote
  EXPECT_EQ(s().last_char, '\'');
  EXPECT_EQ(rel(s().last_char_at), 4);  // the second quote of the pair
  EXPECT_EQ(s().token_last, 2);
  call();
  EXPECT_EQ(s().first_char, 'Z');
  EXPECT_EQ(rel(s().last_char_at), 8);

  start("'\tx'");
  call();
  EXPECT_EQ(s().first_char, ' ');

  start(",");
  call();
  EXPECT_EQ(s().first_char, kEnd);      // an empty unquoted token
  EXPECT_EQ(rel(s().last_char_at), 2);  // not written: still the 'x' of the text before
  EXPECT_EQ(s().token_last, 1);

  start("ab, ");
  call();
  EXPECT_EQ(call(), kNoToken);  // a call that finds no token keeps the earlier token's fields
  EXPECT_EQ(s().first_char, 'A');
  EXPECT_EQ(s().last_char, 'B');
  EXPECT_EQ(s().token_last, 1);
}

TEST_F(TokenizerTest, TokensOfEightyCharactersAndTheEightyFirst) {
  const std::string eighty(80, 'q');
  EXPECT_EQ(tokens(eighty), (std::vector<Tok>{{PR_OK, std::string(80, 'Q'), TF_END, kEnd, kEnd}}));
  EXPECT_EQ(tokens(eighty + "q"), (std::vector<Tok>{syntax(std::string(80, 'Q'), 0)}));
  EXPECT_EQ(tokens("'" + eighty + "'"),
            (std::vector<Tok>{{PR_OK, eighty, TF_QUOTED | TF_END, kEnd, kEnd}}));
  EXPECT_EQ(tokens("'" + eighty + "q'"), (std::vector<Tok>{syntax(eighty, TF_QUOTED)}));
  EXPECT_EQ(
      tokens("'" + std::string(79, 'q') + "'''"),  // the doubled quote is the 80th
      (std::vector<Tok>{{PR_OK, std::string(79, 'q') + "'", TF_QUOTED | TF_END, kEnd, kEnd}}));
}

TEST_F(TokenizerTest, NumberForms) {
  struct Case {
    std::string text;
    std::uint8_t forms;
  };
  const Case cases[] = {
      {"0ffh", TF_HEX},
      {"0H", TF_HEX},
      {"H", 0},
      {"123", TF_HEX | TF_DECIMAL},
      {"-12", TF_DECIMAL},
      {"-5", TF_DECIMAL},
      {"-", 0},
      {"12-3", 0},
      {"+5", 0},
      {"G1", 0},
      {"1h2", 0},
      {"ABCDEF", TF_HEX},
      {"HH", 0},
      {"0", TF_HEX | TF_DECIMAL},
      {"-A", 0},
  };
  for (const Case& c : cases) {
    start(c.text);
    call();
    EXPECT_EQ(s().token_flags & (TF_HEX | TF_DECIMAL), c.forms) << '"' << c.text << '"';
  }
}

TEST_F(TokenizerTest, OnlyAsciiLettersAreFoldedAndHighBytesAreOrdinary) {
  EXPECT_EQ(tokens("a\xE4z"), (std::vector<Tok>{{PR_OK, "A\xE4Z", TF_END, kEnd, kEnd}}));
  start(
      "\xFF"
      "b c");
  EXPECT_EQ(call(), (Tok{PR_OK,
                         "\xFF"
                         "B",
                         0, ' ', 'c'}));
  EXPECT_EQ(s().first_char, 0xFF);
  EXPECT_EQ(tokens("x \xFF"),
            (std::vector<Tok>{{PR_OK, "X", 0, ' ', 0xFF}, {PR_OK, "\xFF", TF_END, kEnd, kEnd}}));
}

TEST_F(TokenizerTest, ACallAfterTheEndReadsNothing) {
  start("A");
  call();
  memory_.watch_reads(1, 0);
  const std::uint16_t scan = s().scan;
  EXPECT_EQ(call(), kNoToken);
  EXPECT_EQ(memory_.reads_outside_window(), 0u);
  EXPECT_EQ(s().scan, scan);
  memory_.stop_watching();
}

TEST_F(TokenizerTest, TheReaderDeliversTheNextCharacterAndStopsOnePastTheEnd) {
  start("a\tb");
  CharRead r = parser_.read_char();
  EXPECT_EQ(r.current, 'a');
  EXPECT_EQ(r.next, ' ');  // a tab, given as a blank
  EXPECT_EQ(rel(r.offset), 0);
  EXPECT_EQ(s().remaining, 3);
  r = parser_.read_char();
  EXPECT_EQ(r.current, ' ');
  r = parser_.read_char();
  EXPECT_EQ(r.current, 'b');
  EXPECT_EQ(r.next, kEnd);
  EXPECT_EQ(s().remaining, 1);
  for (int i = 0; i < 3; ++i) {
    r = parser_.read_char();
    EXPECT_EQ(r.current, kEnd);
    EXPECT_EQ(r.next, kEnd);
    EXPECT_EQ(rel(r.offset), 3);
    EXPECT_EQ(s().remaining, 0);
    EXPECT_NE(s().token_flags & TF_END, 0);
    s().token_flags = 0;  // set again by every read at the end
  }
}

// A text that runs past the end of memory continues at linear 0 (the offset wraps as the segment
// does not), and is cut into the same tokens, with the same delimiters and columns.
TEST_F(TokenizerTest, ATextAcrossTheEndOfMemoryReadsAsAnywhereElse) {
  const Far across{0xFFFF, 0x000C};  // linear FFFFCh: the fifth character lies at linear 0
  const std::string w80(80, 'w');
  const std::string texts[] = {
      "abcdefgh ij",
      "'ab\tcd''e' ,x",
      "ab   ,c",
      "a  b",
      " ;x",
      "'abcdefg",
      "1234 -5 0fh",
      "x 'a' y",
      "''''",
      "'''",
      "'a'b",
      "'" + w80 + "'",              // exactly full
      "'" + w80 + "w'",             // one too many
      "'" + w80.substr(1) + "'''",  // a doubled quote as the 80th character
      "'" + w80 + "''",             // a doubled quote that does not fit
      "'" + w80,                    // full and not closed
      "'a\t'\t,b",
      w80 + " x",  // an unquoted token of 80 characters
      w80 + "w",   // and of 81
      "aB\tc=d)e,",
  };
  // Where the reader and the last character stood after the last token (a text without a
  // character in any token leaves no last character).
  const auto reader = [&](const std::vector<Tok>& read) {
    const bool appended =
        std::any_of(read.begin(), read.end(), [](const Tok& t) { return !t.text.empty(); });
    return std::vector<int>{rel(s().scan), s().remaining, s().last_char,
                            appended ? rel(s().last_char_at) : -1};
  };
  for (const std::string& text : texts) {
    s() = ParseState{};
    const std::vector<Tok> here = tokens(text);
    const std::vector<int> reader_here = reader(here);
    s() = ParseState{};
    const std::vector<Tok> there = tokens(text, across);
    EXPECT_EQ(there, here) << '"' << text << '"';
    EXPECT_EQ(reader(there), reader_here) << '"' << text << '"';
  }
}

// The reader may read nothing outside the text. Each text is laid out with guard bytes on both
// sides and the memory counts every read outside the text's bytes.
TEST_F(TokenizerTest, NeverReadsOutsideTheText) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "\t \t",
      "'abc'",
      "abc '",
      "x 'a''",
      "'",
      std::string(80, 'w'),
      std::string(81, 'w'),
      "'" + std::string(80, 'w') + "'",
      "A , B   ",
      "a,",
      "((",
      "=",
  };
  for (const Far at : {kText, Far{0x7000, 0x0000}, Far{0x7000, 0xFFF0}}) {
    for (const std::string& text : texts) {
      memory_.fill(Far{static_cast<std::uint16_t>(at.segment - 0x10), 0}, 0xFFFF, ',');
      memory_.fill(Far{static_cast<std::uint16_t>(at.segment + 0x1000), 0}, 0xFFFF, ',');
      memory_.write_bytes(at, text);
      parser_.locate_text(at.segment, at.offset, static_cast<std::uint16_t>(text.size()));
      const std::uint32_t first = at.linear();
      memory_.watch_reads(first, first + static_cast<std::uint32_t>(text.size()) - 1);
      int calls = 0;
      do {
        s().previous_delimiter = s().delimiter;
        if (parser_.next_token().failed()) break;
      } while ((s().token_flags & TF_END) == 0 && ++calls < 100);
      EXPECT_EQ(memory_.reads_outside_window(), 0u)
          << '"' << text << "\" at " << std::hex << at.segment << ":" << at.offset;
      memory_.stop_watching();
    }
  }
}

TEST_F(TokenizerTest, TokenizingAllocatesNothing) {
  const std::string text = "abc 'it''s' (x,y)=12 -5 0ffh ;rest";
  memory_.write_bytes(kText, text);
  testing::AllocationScope scope;
  for (int i = 0; i < 50; ++i) {
    parser_.locate_text(kText.segment, kText.offset, static_cast<std::uint16_t>(text.size()));
    do {
      if (parser_.next_token().failed()) break;
    } while ((s().token_flags & TF_END) == 0);
  }
  EXPECT_EQ(scope.count(), 0u);
}

TEST(NormalizeAddressTest, ReducesTheOffsetToZeroToFifteen) {
  EXPECT_EQ(normalize_address(0x6000, 0x0105), (Far{0x6010, 0x0005}));
  EXPECT_EQ(normalize_address(0xF000, 0xFFFF), (Far{0xFFFF, 0x000F}));
  EXPECT_EQ(normalize_address(0xFFFF, 0x0020), (Far{0x0001, 0x0000}));  // wraps at 1 MiB
  EXPECT_EQ(normalize_address(0xFFFF, 0x0020).linear(), (Far{0xFFFF, 0x0020}).linear());
}

}  // namespace
}  // namespace attrbyte::parser
