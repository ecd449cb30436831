// The attrbyte program on a POSIX host.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "program/program.hpp"

int main(int argc, char** argv) {
  // The output's buffer, given to the stream before its first write: the stream would otherwise
  // ask the system for the descriptor's kind and block size (and whether it is a terminal) then.
  // A terminal is written line by line, anything else in blocks, as the stream itself would.
  static char output_buffer[4096];
  const int saved_errno = errno;
  std::setvbuf(stdout, output_buffer, ::isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF,
               sizeof output_buffer);
  errno = saved_errno;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return attrbyte::program::run_program(arguments, stdout, stderr);
}
