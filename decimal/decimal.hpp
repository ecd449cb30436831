// The decimal converter: decimal text of at most 10 digits with an optional sign to a 32-bit
// two's-complement number, by repeated addition of powers of ten (no multiplication, no division),
// the carry of each addition being the overflow test.
//
// Two modes:
//  - DEC_TEXT: the number as a person types it. Up to 79 leading blanks (20h only; a tab is an
//    ordinary character), an optional '-' or '+' directly followed by the number, 1 to 10
//    characters, and a blank behind them, which must lie among the 10 characters after the number's
//    first one. The text after that blank is never read.
//  - DEC_FIELD: a fixed field of 11 characters, the sign position first (only '-' makes the number
//    negative; any other character there counts as positive), then 10 digit positions.
// A magnitude above 4294967295 fails; a negative number is 2^32 minus its magnitude, modulo 2^32
// (so -4294967295 gives 1). The result is written least significant byte first, and only on
// success: on failure the destination is left unwritten.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "machine/memory.hpp"
#include "machine/outcome.hpp"

namespace attrbyte::decimal {

inline constexpr std::uint16_t DEC_FIELD = 0;
inline constexpr std::uint16_t DEC_TEXT = 1;
inline constexpr std::uint16_t DEC_OK = 0;
inline constexpr std::uint16_t DEC_ERROR = 1;

// The converter's work area, one per converter, kept between calls. No call depends on what an
// earlier call left: digit_field and converted_value are set afresh by every call that passes the
// mode test.
struct DecimalState {
  // Character 0 the sign position, 1 to 10 the digits right-justified, 10 the units.
  std::array<std::uint8_t, 11> digit_field{};
  std::uint16_t caller_segment = 0;
  std::uint32_t converted_value = 0;
  std::uint8_t digits_left = 0;
  // 10^(10-k) for digit position k: 10^9 first, 10^0 last. Never written.
  static constexpr std::array<std::uint32_t, 10> powers_of_ten = {
      1000000000u, 100000000u, 10000000u, 1000000u, 100000u, 10000u, 1000u, 100u, 10u, 1u};
};

// The same byte as segment:offset, with the offset between 16 and 31 (segment + offset / 16 - 1,
// offset % 16 + 16). Segment 0 with a small offset becomes FFFFh:001xh, which the 1 MiB wrap
// brings back to the same byte.
Far normalize_address_16(std::uint16_t segment, std::uint16_t offset);

class DecimalConverter {
 public:
  // The converter's entry for other programs: source and destination are far addresses given
  // offset first, in `memory`; a segment of 0, 1 or 2 stands for `data_segment`, the caller's data
  // segment. Changes nothing in memory but the 4 destination bytes, and those only on DEC_OK.
  Outcome decimal_to_binary(Memory& memory, std::uint16_t data_segment, std::uint16_t source_offset,
                            std::uint16_t source_segment, std::uint16_t destination_offset,
                            std::uint16_t destination_segment, std::uint16_t mode);

  // The same conversion over a byte span (for a caller whose text is not in machine memory, such as
  // the parser's token). A conversion that would have to look at a byte beyond the span fails with
  // DEC_ERROR, as if the text held no blank where one is needed.
  Outcome decimal_to_binary(std::span<const std::uint8_t> source,
                            std::span<std::uint8_t, 4> destination, std::uint16_t mode);

  const DecimalState& state() const { return state_; }

 private:
  template <typename Source>
  Outcome convert(const Source& source, std::uint16_t mode);

  DecimalState state_;
};

}  // namespace attrbyte::decimal
