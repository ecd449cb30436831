// The argument-to-command-tail builder: every argument comes back from the tail as one token of its
// own, with its bytes. The file name keeps them exactly; another argument may come back upper-cased
// when it was not quoted, as the parser folds unquoted text; an argument that is one well-formed
// DOS quoted text comes back as the text it quotes. No argument becomes a switch, a keyword or the
// continuation mark unless it was one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "program/command_tail.hpp"

namespace {

std::string unquoted(const std::string& quoted) {
  std::string text;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    text.push_back(quoted[i]);
    if (quoted[i] == '\'') ++i;  // the second of a pair
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte;
  if (size < 1) return 0;
  const std::size_t file_arg = data[0] % 10;  // 9 and up: no file name among the arguments
  std::vector<std::string> arguments(1);
  for (std::size_t i = 1; i < size && arguments.size() <= 8; ++i) {
    if (data[i] == 0)
      arguments.emplace_back();
    else
      arguments.back().push_back(static_cast<char>(data[i]));
  }
  for (const std::string& a : arguments) {
    // A token holds at most 80 characters, and an argument with a tab is refused by the program.
    if (a.size() > 78 || !program::tail_can_carry(a)) return 0;
  }
  const std::string tail = program::build_command_tail(arguments, file_arg);
  static Memory memory;
  memory.write_bytes(Far{0x3000, 0}, tail);
  parser::Parser parser(memory, 0x1000);
  parser.locate_text(0x3000, 0, static_cast<std::uint16_t>(tail.size()));
  parser::ParseState& s = parser.state();
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& a = arguments[index];
    s.previous_delimiter = s.delimiter;
    if (parser.next_token().failed()) std::abort();
    const bool quoted = (s.token_flags & parser::TF_QUOTED) != 0;
    std::string want = program::is_dos_quoted(a) ? unquoted(a) : a;
    if (!quoted) {
      if (index == file_arg && !program::is_dos_quoted(a)) {
        // The file name is never folded: it is passed unquoted only when folding changes nothing.
        for (char c : a)
          if (c >= 'a' && c <= 'z') std::abort();
      }
      for (char& c : want)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      const std::string token(s.token.begin(), s.token.begin() + s.token_length);
      if (token == "++") std::abort();                                     // the continuation mark
      if (!token.empty() && token[0] == '/' && a[0] != '/') std::abort();  // a switch
      if (index == file_arg && !token.empty() && token[0] == '/') std::abort();
    }
    if (std::string(s.token.begin(), s.token.begin() + s.token_length) != want) std::abort();
    if (s.delimiter != ' ' && s.delimiter != parser::NO_CHAR) std::abort();
  }
  s.previous_delimiter = s.delimiter;
  if ((s.token_flags & parser::TF_END) == 0) {
    if (parser.next_token().failed() || s.token_length != 0) std::abort();
  }
  return 0;
}
