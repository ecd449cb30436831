#include "program/console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace attrbyte::program {
namespace {

// What the console writes for `pieces`, each given as one character (a one-byte piece) or as a
// run, flushed at the end.
std::string written(const std::vector<std::string>& pieces) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    Console console(out);
    for (const std::string& piece : pieces) {
      if (piece.size() == 1) {
        console.put(static_cast<std::uint8_t>(piece[0]));
      } else {
        console.put(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      }
    }
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// CR LF becomes LF and a lone CR stays, whether the two come in one run, across two runs, or
// one character at a time.
TEST(ConsoleTest, CrLfBecomesTheHostsNewlineHoweverTheTextArrives) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {{"LINE\r\n"}, "LINE\n"}, {{"A\r\nB\r\n"}, "A\nB\n"},   {{"A\r", "\nB"}, "A\nB"},
      {{"A\r", "\n"}, "A\n"},   {{"A", "\r", "\n"}, "A\n"},   {{"A\rB\r\r\n"}, "A\rB\r\n"},
      {{"END\r"}, "END\r"},     {{"\r\r", "X\r"}, "\r\rX\r"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& p : c.pieces)
      shown += "[" + p + "]";
    EXPECT_EQ(written(c.pieces), c.expected) << shown;
  }
}

}  // namespace
}  // namespace attrbyte::program
