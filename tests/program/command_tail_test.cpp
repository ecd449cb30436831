#include "program/command_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace attrbyte::program {
namespace {

TEST(CommandTailTest, JoinsArgumentsAndQuotesWhatTheShellKeptTogether) {
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"file.txt"}, " file.txt"},
      {{"file.txt", "21", "/nomsg"}, " file.txt 21 /nomsg"},
      {{"My Notes.txt"}, " 'My Notes.txt'"},
      {{"it's here"}, " 'it''s here'"},
      {{"a,b"}, " 'a,b'"},
      {{"x=1"}, " 'x=1'"},
      {{"a;b"}, " 'a;b'"},
      {{"(a)"}, " '(a)'"},
      {{"tab\there"}, " 'tab\there'"},
      {{""}, " ''"},
      {{"'My Notes.txt'"}, " 'My Notes.txt'"},  // quoted the DOS way already
      {{"'it''s'"}, " 'it''s'"},
      {{"it's"}, " it's"},  // an apostrophe inside a token is ordinary
      // Not one well-formed quoted text: quoted as a whole, so it stays one parameter.
      {{"'a.txt' 0"}, " '''a.txt'' 0'"},
      {{"'a'b'"}, " '''a''b'''"},
      {{"'"}, " ''''"},
      {{"'''"}, " ''''''''"},
      {{"++"}, " '++'"},  // a name, not the continuation mark
      {{"a)"}, " 'a)'"},
      {{"a("}, " 'a('"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_command_tail(c.arguments), c.tail) << c.tail;
}

// The file name keeps the case typed and is never a switch; the other arguments are the
// command's own syntax (hexadecimal digits and switches, which the command reads in any case).
TEST(CommandTailTest, TheFileNameKeepsItsSpelling) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t file_arg;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{"notes.txt", "2f", "/nomsg"}, 0, " 'notes.txt' 2f /nomsg"},
      {{"NOTES.TXT", "21"}, 0, " NOTES.TXT 21"},
      {{"/nomsg", "Sub\\F.txt"}, 1, " /nomsg 'Sub\\F.txt'"},
      {{"/x"}, 0, " '/x'"},
      {{"'notes.txt'"}, 0, " 'notes.txt'"},
      {{"x:\\a.B"}, 0, " 'x:\\a.B'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_command_tail(c.arguments, c.file_arg), c.tail) << c.tail;
}

TEST(CommandTailTest, OnlyOneWellFormedQuotedTextIsTakenAsQuoted) {
  for (const char* yes : {"''", "'a'", "'it''s'", "''''", "'a b'"})
    EXPECT_TRUE(is_dos_quoted(yes)) << yes;
  for (const char* no : {"'", "'''", "'a", "a'", "'a' 0", "'a'b'", "'a''", "x'a'"})
    EXPECT_FALSE(is_dos_quoted(no)) << no;
}

// What the tail gives back: each argument that was quoted comes back as one token with its bytes.
TEST(CommandTailTest, EachQuotedArgumentParsesBackAsOneTokenWithItsBytes) {
  const std::vector<std::string> arguments = {
      "My Notes.txt", "it's, (really) = ok;", "", "\xE4 \xFF", "'a.txt' 0", "++", "a)"};
  const std::string tail = build_command_tail(arguments);
  Memory memory;
  memory.write_bytes(Far{0x3000, 0}, tail);
  parser::Parser parser(memory, 0x1000);
  parser.locate_text(0x3000, 0, static_cast<std::uint16_t>(tail.size()));
  for (const std::string& argument : arguments) {
    ASSERT_FALSE(parser.next_token().failed()) << argument;
    const parser::ParseState& s = parser.state();
    EXPECT_NE(s.token_flags & parser::TF_QUOTED, 0);
    EXPECT_EQ(std::string(s.token.begin(), s.token.begin() + s.token_length), argument);
    parser.state().previous_delimiter = s.delimiter;
  }
  EXPECT_NE(parser.state().token_flags & parser::TF_END, 0);
}

}  // namespace
}  // namespace attrbyte::program
