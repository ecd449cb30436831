// The attrbyte program on a POSIX host.
#include <cstdio>
#include <string>
#include <vector>

#include "program/program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return attrbyte::program::run_program(arguments, stdout, stderr);
}
