/*
 * Checks that a list of program arguments is joined into one command tail, first against expected
 * strings and then by feeding a tail to the parser and comparing the tokens with the original
 * arguments.
 */
#include "host/command_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace attrbyte::host {
namespace {

// Each argument gets a blank in front, so an empty list gives an empty tail while an empty
// argument gives a quoted empty string. Apostrophes are doubled only where quotes are added.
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
      {{"it's"}, " it's"},                      // an apostrophe inside a token is ordinary
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_command_tail(c.arguments), c.tail);
}

// What the tail gives back: each argument that was quoted comes back as one token with its bytes.
TEST(CommandTailTest, EachQuotedArgumentParsesBackAsOneTokenWithItsBytes) {
  // All four need quotes, which the TF_QUOTED check below relies on.
  const std::vector<std::string> arguments = {"My Notes.txt", "it's, (really) = ok;", "",
                                              "\xE4 \xFF"};
  const std::string tail = build_command_tail(arguments);
  Memory memory;
  memory.write_bytes(Far{0x3000, 0}, tail);
  parser::Parser parser(memory, 0x1000);
  parser.locate_text(0x3000, 0, static_cast<std::uint16_t>(tail.size()));
  for (const std::string& argument : arguments) {
    ASSERT_FALSE(parser.next_token().failed()) << argument;
    const parser::ParseState& s = parser.state();
    EXPECT_NE(s.token_flags & parser::TF_QUOTED, 0);
    // Only the first token_length bytes belong to this token, none for the empty argument.
    EXPECT_EQ(std::string(s.token.begin(), s.token.begin() + s.token_length), argument);
    // Carries the delimiter over before the next call.
    parser.state().previous_delimiter = s.delimiter;
  }
  // The end flag comes with the last token, without a further next_token call.
  EXPECT_NE(parser.state().token_flags & parser::TF_END, 0);
}

}  // namespace
}  // namespace attrbyte::host
