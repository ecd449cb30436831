// The argument-to-command-tail builder: every argument comes back from the tail as one token with
// its bytes (upper-cased when it was not quoted, as the parser folds unquoted text).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/command_tail.hpp"
#include "parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte;
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size && arguments.size() <= 8; ++i) {
    if (data[i] == 0)
      arguments.emplace_back();
    else
      arguments.back().push_back(static_cast<char>(data[i]));
  }
  for (const std::string& a : arguments) {
    // A DOS-quoted argument is the user's own syntax, a token holds at most 80 characters, and an
    // argument with a tab is refused by the program.
    if ((!a.empty() && a[0] == '\'') || a.size() > 78 || !host::tail_can_carry(a)) return 0;
  }
  const std::string tail = host::build_command_tail(arguments);
  static Memory memory;
  memory.write_bytes(Far{0x3000, 0}, tail);
  parser::Parser parser(memory, 0x1000);
  parser.locate_text(0x3000, 0, static_cast<std::uint16_t>(tail.size()));
  parser::ParseState& s = parser.state();
  for (const std::string& a : arguments) {
    s.previous_delimiter = s.delimiter;
    if (parser.next_token().failed()) std::abort();
    std::string want = a;
    if ((s.token_flags & parser::TF_QUOTED) == 0)
      for (char& c : want)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::string(s.token.begin(), s.token.begin() + s.token_length) != want) std::abort();
    if (s.delimiter != ' ' && s.delimiter != parser::NO_CHAR) std::abort();
  }
  s.previous_delimiter = s.delimiter;
  if ((s.token_flags & parser::TF_END) == 0) {
    if (parser.next_token().failed() || s.token_length != 0) std::abort();
  }
  return 0;
}
