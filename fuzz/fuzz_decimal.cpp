// The decimal converter in both modes, checked against a plain 64-bit reading of the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "decimal/decimal.hpp"

namespace {

using namespace attrbyte;
using namespace attrbyte::decimal;

// What the conversion must give, computed another way: the number's characters found by the
// mode's rules, read with 64-bit arithmetic.
std::optional<std::uint32_t> expected(const std::vector<std::uint8_t>& s, std::uint16_t mode) {
  if (mode != DEC_FIELD && mode != DEC_TEXT) return std::nullopt;
  // Past the end this gives -1, which no byte equals, so the end of the text stays distinct from a
  // blank.
  auto at = [&](std::size_t i) -> int { return i < s.size() ? s[i] : -1; };
  bool negative = false;
  std::size_t first = 0, end = 0;
  if (mode == DEC_FIELD) {
    if (s.size() < 11) return std::nullopt;
    // Any first byte but '-' counts as positive here; it is not checked.
    negative = s[0] == '-';
    first = 1;
    end = 11;
  } else {
    std::size_t i = 0;
    while (i < 80 && at(i) == ' ')
      ++i;
    if (i == 80 || at(i) < 0) return std::nullopt;
    if (at(i) == '-' || at(i) == '+') {
      negative = at(i) == '-';
      ++i;
      if (at(i) == ' ' || at(i) < 0) return std::nullopt;
    }
    first = i;
    // The first character is known not to be blank, so the search for the closing blank starts at
    // the second. One to ten characters pass: "12 " stops at k = 2, while eleven run k past 10,
    // and "12" with no blank after it is refused.
    std::size_t k = 1;
    while (k <= 10 && at(first + k) >= 0 && at(first + k) != ' ')
      ++k;
    if (k > 10 || at(first + k) < 0) return std::nullopt;
    end = first + k;
  }
  std::uint64_t value = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  // Ten digits reach at most 9999999999, so the 64-bit sum cannot wrap before this test.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  const auto v = static_cast<std::uint32_t>(value);
  // The negation is modulo 2^32: "-1 " gives FFFFFFFFh.
  return negative ? 0u - v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t mode = (data[0] & 0x80) != 0 ? data[0] : data[0] & 1;
  const std::vector<std::uint8_t> text(data + 1, data + std::min<std::size_t>(size, 200));
  const std::optional<std::uint32_t> want = expected(text, mode);

  // The span entry.
  DecimalConverter converter;
  std::uint8_t destination[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  const Outcome outcome =
      converter.decimal_to_binary(text, std::span<std::uint8_t, 4>(destination), mode);
  std::uint32_t got = 0;
  std::memcpy(&got, destination, 4);
  if (outcome.failed() != !want.has_value()) std::abort();
  if (want && got != *want) std::abort();
  // A refused conversion must leave the destination as it was filled.
  if (!want && got != 0xA5A5A5A5u) std::abort();

  // The far entry, in machine memory: the text followed by blanks, guard bytes around the result.
  static Memory memory;
  const Far source{0x3000, 0x0010}, result{0x4000, 0x0010};
  // The memory is static, so this also clears the text of the previous input.
  memory.fill(Far{0x3000, 0}, 0x400, ' ');
  memory.write_bytes(source, text);
  memory.fill(Far{0x4000, 0}, 0x40, 0x5A);
  std::vector<std::uint8_t> padded = text;
  padded.resize(0x3F0, ' ');
  // Worked out anew, since the blanks can change the answer: "12" is refused by the span entry in
  // text mode but gives 12 here.
  const std::optional<std::uint32_t> want_far = expected(padded, mode);
  const Outcome far = converter.decimal_to_binary(memory, 0x3000, source.offset, 0, result.offset,
                                                  result.segment, mode);
  if (far.failed() != !want_far.has_value()) std::abort();
  for (std::uint16_t i = 0; i < 0x40; ++i) {
    const std::uint8_t b = memory.byte(Far{0x4000, i});
    const bool inside = i >= 0x10 && i < 0x14;
    // Low byte first: 258 must appear as 02 01 00 00 at 10h to 13h. After a failure all 64 bytes
    // must still be 5Ah.
    const std::uint8_t w =
        want_far && inside ? static_cast<std::uint8_t>(*want_far >> (8 * (i - 0x10))) : 0x5A;
    if (b != w) std::abort();
  }
  return 0;
}
