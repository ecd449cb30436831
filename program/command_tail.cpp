#include "program/command_tail.hpp"

namespace attrbyte::program {

namespace {

bool needs_quotes(const std::string& argument, bool file_arg) {
  if (argument.empty() || argument == "++") return true;
  // One pass for the delimiters and the lower-case letters: each file of a walk is tested.
  bool lower = false;
  for (const char c : argument) {
    switch (c) {
      case ' ':
      case '\t':
      case ',':
      case '=':
      case ';':
      case '(':
      case ')': return true;
      default: lower = lower || (c >= 'a' && c <= 'z');
    }
  }
  const char first = argument[0];
  if (first == '\'') return true;
  if (!file_arg) return false;
  return first == '/' || lower;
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
  return tail;
}

bool tail_can_carry(const std::string& argument) {
  return argument.find('\t') == std::string::npos;
}

}  // namespace attrbyte::program
