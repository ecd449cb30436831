#include "program/command_tail.hpp"

#include <array>
#include <cstdint>

namespace attrbyte::program {

namespace {

// What each byte is to needs_quotes(): a delimiter of the parser's, a lower-case letter, or
// neither; one look-up for each character, as each file of a walk is tested.
enum : std::uint8_t { PLAIN = 0, DELIMITER = 1, LOWER = 2 };
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (const char c : {' ', '\t', ',', '=', ';', '(', ')'})
    kinds[static_cast<unsigned char>(c)] = DELIMITER;
  for (int c = 'a'; c <= 'z'; ++c)
    kinds[c] = LOWER;
  return kinds;
}();

bool needs_quotes(const std::string& argument, bool file_arg) {
  if (argument.empty() || (argument.size() == 2 && argument[0] == '+' && argument[1] == '+'))
    return true;
  std::uint8_t seen = 0;
  for (const char c : argument)
    seen |= byte_kinds[static_cast<unsigned char>(c)];
  if ((seen & DELIMITER) != 0) return true;
  const char first = argument[0];
  if (first == '\'') return true;
  if (!file_arg) return false;
  return first == '/' || (seen & LOWER) != 0;
}

}  // namespace

bool is_dos_quoted(const std::string& argument) {
  if (argument.size() < 2 || argument.front() != '\'' || argument.back() != '\'') return false;
  // Inside, every apostrophe is one of a pair.
  for (std::size_t i = 1; i + 1 < argument.size(); ++i) {
    if (argument[i] != '\'') continue;
    if (i + 2 >= argument.size() || argument[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

std::string build_command_tail(std::span<const std::string> arguments, std::size_t file_arg) {
  std::string tail;
  build_command_tail(tail, arguments, file_arg);
  return tail;
}

void build_command_tail(std::string& tail, std::span<const std::string> arguments,
                        std::size_t file_arg) {
  tail.clear();
  std::size_t room = 0;
  for (const std::string& argument : arguments)
    room += argument.size() + 3;
  tail.reserve(room);
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    tail.push_back(' ');
    if (is_dos_quoted(argument) || !needs_quotes(argument, index == file_arg)) {
      tail += argument;
      continue;
    }
    tail.push_back('\'');
    // Each apostrophe inside doubled: the text up to and with it, then one more.
    for (std::size_t start = 0;;) {
      const std::size_t quote = argument.find('\'', start);
      if (quote == std::string::npos) {
        tail.append(argument, start);
        break;
      }
      tail.append(argument, start, quote + 1 - start);
      tail.push_back('\'');
      start = quote + 1;
    }
    tail.push_back('\'');
  }
}

bool tail_can_carry(const std::string& argument) {
  return argument.find('\t') == std::string::npos;
}

}  // namespace attrbyte::program
