/*
 * Checks the conversion of decimal text to a 32-bit number through two entries of the converter,
 * one working on segment and offset addresses in a memory object, the other on byte spans. Two
 * tables hold the cases for text mode and field mode, and each row goes through both entries with
 * a fresh converter, so both are held to the same results. The remaining tests cover refused
 * modes, segment substitution, address normalization, sources that end too early and heap use.
 */
#include "decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/allocation_counter.hpp"

namespace attrbyte::decimal {
namespace {

constexpr std::uint16_t kDataSegment = 0x3000;
constexpr Far kSource{0x4000, 0x0123};
constexpr Far kDestination{0x5000, 0x0042};
constexpr std::uint8_t kGuard = 0xA5;

struct Case {
  std::string text;
  bool ok;
  // Compared only when ok is true; failing rows carry 0 as filler.
  std::uint32_t value;
};

std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

// A minus sign negates modulo 2^32, so -123 gives 0x100000000 - 123 = 0xFFFFFF85 and -4294967295
// gives 1. The magnitude must fit 32 bits, which 4294967296 just misses, and at most ten digits
// are accepted. The rows with 79 and 80 leading blanks pin the scan limit: the digit may be the
// 80th character but not the 81st.
const std::vector<Case>& text_cases() {
  static const std::vector<Case> cases = {
      {"123 ", true, 123},
      {"-123 ", true, 0xFFFFFF85},
      {"+123 ", true, 123},
      {"   45 ", true, 45},
      {"0 ", true, 0},
      {"-0 ", true, 0},
      {"4294967295 ", true, 0xFFFFFFFF},
      {"4294967296 ", false, 0},
      {"9999999999 ", false, 0},
      {"-4294967295 ", true, 1},
      {"-2147483648 ", true, 0x80000000},
      {"1234567890 ", true, 0x499602D2},
      {"0000000000 ", true, 0},
      {"12345678901 ", false, 0},
      {"01234567890 ", false, 0},  // 11 characters, though its value would fit
      {"-1234567890 ", true, 0xB669FD2E},
      {"5 junk", true, 5},  // the text after the blank is never read
      {blanks(79) + "7 ", true, 7},
      {blanks(80) + "7 ", false, 0},
      {"- ", false, 0},
      {"+ ", false, 0},
      {"\t5 ", false, 0},  // a tab is not a blank here
      {"5\t ", false, 0},
      {"12,3 ", false, 0},
      {"+-5 ", false, 0},
      {"--5 ", false, 0},
      {"1A ", false, 0},
  };
  return cases;
}

// Every row is eleven bytes, one sign position and ten digits, with no closing blank. Blanks do
// not count as leading zeros: a second blank already sits in a digit position and fails.
const std::vector<Case>& field_cases() {
  static const std::vector<Case> cases = {
      {" 0000000123", true, 123},        {"-0000000123", true, 0xFFFFFF85},
      {"x0000000123", true, 123},  // only '-' makes it negative
      {"+4294967295", true, 0xFFFFFFFF}, {" 0000000000", true, 0},
      {"0000000123 ", false, 0},  // the blank falls into a digit position
      {" 4294967296", false, 0},         {"  000000123", false, 0},
      {" 00000001.3", false, 0},
  };
  return cases;
}

// Assembles four bytes lowest first, so 7B 00 00 00 reads as 123.
std::uint32_t read_result(const Memory& m, Far at) {
  std::uint32_t v = 0;
  for (std::uint16_t i = 0; i < 4; ++i)
    v |= std::uint32_t{m.byte(at + i)} << (8 * i);
  return v;
}

// Runs one case through the far entry in a memory full of guard bytes, and checks that nothing
// but the destination changed, and the destination only on success.
void run_far_case(const Case& c, std::uint16_t mode) {
  Memory m;
  m.fill(Far{0x3F00, 0}, 0xFFFF, kGuard);  // around the source
  m.fill(Far{0x4F00, 0}, 0xFFFF, kGuard);  // around the destination
  // Must follow the fills, which would otherwise overwrite the text.
  m.write_bytes(kSource, c.text);
  const std::vector<std::uint8_t> before(m.bytes().begin(), m.bytes().end());

  DecimalConverter converter;
  const Outcome outcome =
      converter.decimal_to_binary(m, kDataSegment, kSource.offset, kSource.segment,
                                  kDestination.offset, kDestination.segment, mode);
  // A failed ASSERT leaves only this helper, so the calling loop still goes on to the next run.
  ASSERT_EQ(outcome.failed(), !c.ok) << '"' << c.text << '"';
  EXPECT_EQ(outcome.code, c.ok ? DEC_OK : DEC_ERROR);

  std::vector<std::uint8_t> after(m.bytes().begin(), m.bytes().end());
  if (c.ok) {
    EXPECT_EQ(read_result(m, kDestination), c.value) << '"' << c.text << '"';
    EXPECT_EQ(converter.state().converted_value, c.value);
    // These four bytes get their old values back so that the whole memory can be compared at once.
    // After a refused conversion nothing is restored, and the guard bytes must still be there.
    const auto d = after.begin() + kDestination.linear();
    std::copy(before.begin() + kDestination.linear(), before.begin() + kDestination.linear() + 4,
              d);
  }
  EXPECT_TRUE(after == before) << "memory changed outside the destination for \"" << c.text << '"';
}

// The span entry must agree with the far entry on every case.
void run_span_case(const Case& c, std::uint16_t mode) {
  DecimalConverter converter;
  std::array<std::uint8_t, 4> destination{kGuard, kGuard, kGuard, kGuard};
  // Holds exactly the text, with no spare bytes after the closing blank or the last digit.
  const std::vector<std::uint8_t> source(c.text.begin(), c.text.end());
  const Outcome outcome = converter.decimal_to_binary(source, destination, mode);
  ASSERT_EQ(outcome.failed(), !c.ok) << '"' << c.text << '"';
  // The top byte is widened to unsigned first, because 0xA5 shifted by 24 would not fit a signed
  // int.
  const std::uint32_t v = destination[0] | destination[1] << 8 | destination[2] << 16 |
                          std::uint32_t{destination[3]} << 24;
  EXPECT_EQ(v, c.ok ? c.value : 0xA5A5A5A5u) << '"' << c.text << '"';
}

TEST(DecimalTest, TextModeCases) {
  for (const Case& c : text_cases()) {
    run_far_case(c, DEC_TEXT);
    run_span_case(c, DEC_TEXT);
  }
}

TEST(DecimalTest, FieldModeCases) {
  for (const Case& c : field_cases()) {
    run_far_case(c, DEC_FIELD);
    run_span_case(c, DEC_FIELD);
  }
}

TEST(DecimalTest, AnyOtherModeFailsBeforeTouchingTheWorkAreaOrTheDestination) {
  for (std::uint16_t mode : {std::uint16_t{2}, std::uint16_t{0x0100}, std::uint16_t{0xFFFF}}) {
    // The same text succeeds in text mode, so the mode alone causes this failure.
    run_far_case({"123 ", false, 0}, mode);
    DecimalConverter converter;
    std::array<std::uint8_t, 4> destination{};
    const std::vector<std::uint8_t> good = {'1', '2', ' '};
    ASSERT_FALSE(converter.decimal_to_binary(good, destination, DEC_TEXT).failed());
    // A copy, not a reference, since a reference would compare the state with itself.
    const DecimalState before = converter.state();
    // A different number from the 12 converted above, so that any work done on it would show in
    // the state or the destination.
    const std::vector<std::uint8_t> other = {'9', ' '};
    EXPECT_TRUE(converter.decimal_to_binary(other, destination, mode).failed());
    EXPECT_EQ(converter.state().digit_field, before.digit_field);
    EXPECT_EQ(converter.state().converted_value, 12u);
    EXPECT_EQ(destination[0], 12);
  }
}

TEST(DecimalTest, SegmentsZeroOneAndTwoStandForTheCallersDataSegment) {
  for (std::uint16_t segment : {0, 1, 2}) {
    Memory m;
    // The two texts differ, so the result tells which segment was read: 77 from the data segment,
    // 99 from the literal one.
    m.write_bytes(Far{kDataSegment, 0x0123}, "77 ");
    m.write_bytes(Far{segment, 0x0123}, "99 ");  // must not be read
    DecimalConverter converter;
    ASSERT_FALSE(
        converter.decimal_to_binary(m, kDataSegment, 0x0123, segment, 0x0200, segment, DEC_TEXT)
            .failed());
    EXPECT_EQ(read_result(m, Far{kDataSegment, 0x0200}), 77u) << segment;
    EXPECT_EQ(read_result(m, Far{segment, 0x0200}), 0u) << segment;
    EXPECT_EQ(converter.state().caller_segment, kDataSegment);
  }
  // Segment 3 is a segment like any other.
  Memory m;
  m.write_bytes(Far{3, 0x10}, "5 ");
  DecimalConverter converter;
  ASSERT_FALSE(converter.decimal_to_binary(m, kDataSegment, 0x10, 3, 0x20, 3, DEC_TEXT).failed());
  EXPECT_EQ(read_result(m, Far{3, 0x20}), 5u);
}

// The low four bits of the offset plus 16 become the new offset, and the segment makes up the
// rest. For 0x1000:0x0123, linear 0x10123, that is offset 0x13 and segment 0x1011, as 0x10110 +
// 0x13 = 0x10123.
TEST(DecimalTest, NormalizeAddress16KeepsTheByteWithAnOffsetFrom16To31) {
  struct N {
    Far in, out;
  };
  const N cases[] = {
      {{0x1000, 0x0123}, {0x1011, 0x0013}},
      {{0x1234, 0xFFFF}, {0x2232, 0x001F}},
      {{0x0000, 0x0005}, {0xFFFF, 0x0015}},  // wraps at 1 MiB to the same byte
      {{0x2000, 0x0010}, {0x2000, 0x0010}},
  };
  for (const N& c : cases) {
    const Far out = normalize_address_16(c.in.segment, c.in.offset);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.linear(), c.in.linear());
  }
}

TEST(DecimalTest, TheSpanEntryNeverReadsPastItsEnd) {
  DecimalConverter converter;
  std::array<std::uint8_t, 4> destination{};
  // All digits are valid, but without a closing blank the number never ends within the span.
  const std::vector<std::uint8_t> no_blank = {'1', '2', '3'};
  EXPECT_TRUE(converter.decimal_to_binary(no_blank, destination, DEC_TEXT).failed());
  const std::vector<std::uint8_t> short_field = {' ', '0', '0', '1'};
  EXPECT_TRUE(converter.decimal_to_binary(short_field, destination, DEC_FIELD).failed());
  EXPECT_TRUE(converter.decimal_to_binary({}, destination, DEC_TEXT).failed());
  const std::vector<std::uint8_t> sign_only = {'-'};
  EXPECT_TRUE(converter.decimal_to_binary(sign_only, destination, DEC_TEXT).failed());
}

TEST(DecimalTest, ConversionAllocatesNothing) {
  Memory m;
  m.write_bytes(Far{kDataSegment, 0}, "-2147483648 ");
  m.write_bytes(Far{kDataSegment, 0x40}, "-0000000123");
  DecimalConverter converter;
  std::array<std::uint8_t, 4> destination{};
  const std::vector<std::uint8_t> text = {'4', '2', ' '};
  // Opened after the memory, the converter and the vector are set up, so their own allocations are
  // not counted.
  testing::AllocationScope scope;
  for (int i = 0; i < 100; ++i) {
    (void)converter.decimal_to_binary(m, kDataSegment, 0, 0, 0x80, 0, DEC_TEXT);
    (void)converter.decimal_to_binary(m, kDataSegment, 0x40, 0, 0x80, 0, DEC_FIELD);
    (void)converter.decimal_to_binary(text, destination, DEC_TEXT);
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace attrbyte::decimal
