/*
 * Joins program arguments into one DOS command tail, quoting those that would otherwise fall apart
 * at a delimiter.
 */
#include "host/command_tail.hpp"

namespace attrbyte::host {

namespace {

bool needs_quotes(const std::string& argument) {
  if (argument.empty()) return true;
  if (argument[0] == '\'') return false;
  return argument.find_first_of(" \t,=;()") != std::string::npos;
}

}  // namespace

// Apostrophes are doubled only inside quotes: O'NEIL goes out unchanged, while the single argument
// O'NEIL A becomes 'O''NEIL A'.
std::string build_command_tail(std::span<const std::string> arguments) {
  std::string tail;
  for (const std::string& argument : arguments) {
    tail.push_back(' ');
    if (!needs_quotes(argument)) {
      tail += argument;
      continue;
    }
    tail.push_back('\'');
    for (char c : argument) {
      if (c == '\'') tail.push_back('\'');
      tail.push_back(c);
    }
    tail.push_back('\'');
  }
  return tail;
}

bool tail_can_carry(const std::string& argument) {
  return argument.find('\t') == std::string::npos;
}

}  // namespace attrbyte::host
