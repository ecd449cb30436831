// The attrbyte program on a POSIX host.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("attrbyte %s\n", ATTRBYTE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "attrbyte: the attribute command is not built yet; try --version\n");
  return 2;
}
