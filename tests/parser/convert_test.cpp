/*
 * Checks how one token becomes a typed value, without running a whole parse. A helper writes a
 * text into the emulated memory, lets the parser read its first token, fills a table row by hand
 * and has the token converted for that row. The outcome code, value type and token bytes are
 * folded into one record that the tests compare whole. One memory and one parser serve all the
 * cases of a test, so each conversion starts with what the one before it left behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "support/allocation_counter.hpp"

namespace attrbyte::parser {
namespace {

constexpr std::uint16_t kDataSegment = 0x1000;
constexpr std::uint16_t kRow = 0x0200;
// The data segment covers linear 0x10000 to 0x1FFFF and this text starts at 0x60000, so writing a
// text cannot touch the row at 0x10200.
constexpr Far kText{0x6000, 0x0000};

using Bytes = std::vector<std::uint8_t>;

struct Row {
  std::uint8_t accepted_types;
  std::uint16_t options = 0;
  std::uint8_t field_length = 4;
};

// Equality covers all three fields, so a refusal matches kBadValue only if the parser also left
// the value type at 0.
struct Converted {
  std::uint16_t code;
  std::uint8_t value_type;
  Bytes value;  // token[0 .. token_length)
  friend bool operator==(const Converted&, const Converted&) = default;
};

std::ostream& operator<<(std::ostream& os, const Converted& c) {
  os << "{code " << c.code << ", type " << std::hex << int{c.value_type} << ",";
  // The braces turn the byte into an int; streamed as it is, it would print as a character.
  for (std::uint8_t b : c.value)
    os << " " << int{b};
  // std::hex stays set on a stream, so decimal is restored for whatever is printed next.
  return os << std::dec << "}";
}

Converted ok(std::uint8_t type, Bytes value) {
  return {PR_OK, type, std::move(value)};
}
const Converted kBadValue{PR_BAD_VALUE, 0, {}};

class ConvertTest : public ::testing::Test {
 protected:
  ConvertTest() : parser_(memory_, kDataSegment) {}

  // Reads the first token of `text` and converts it for a row of the given shape.
  Converted convert(const std::string& text, const Row& shape) {
    memory_.write_bytes(kText, text);
    // The length bounds the token: a longer text from an earlier case still lies behind a shorter
    // one.
    parser_.locate_text(kText.segment, kText.offset, static_cast<std::uint16_t>(text.size()));
    EXPECT_FALSE(parser_.next_token().failed()) << text;
    ParamDescriptor row = parser_.descriptor_at(kRow);
    row.accepted_types() = shape.accepted_types;
    row.options() = shape.options;
    row.field_length() = shape.field_length;
    // A copy of the row taken after its fields are set; comparing it with a second copy proves
    // that convert_value reads the row without changing it.
    const Bytes row_before(memory_.bytes().begin() + row.address().linear(),
                           memory_.bytes().begin() + row.address().linear() + 24);

    const Outcome outcome = parser_.convert_value(kRow);
    const ParseState& s = parser_.state();
    const Bytes row_after(memory_.bytes().begin() + row.address().linear(),
                          memory_.bytes().begin() + row.address().linear() + 24);
    EXPECT_EQ(row_after, row_before) << "the row was written for " << text;
    // A refused token's bytes are left out, so cases of failure compare the code and the type and
    // say nothing of what the token buffer holds.
    if (outcome.failed()) return {outcome.code, s.value_type, {}};
    return {outcome.code, s.value_type, Bytes(s.token.begin(), s.token.begin() + s.token_length)};
  }

  // Members are built in the order of declaration, so memory_ must stay above parser_, whose
  // constructor takes it.
  Memory memory_;
  Parser parser_;
};

TEST_F(ConvertTest, HexadecimalReadings) {
  const Row hex{VT_HEX};
  const Row hex_low_first{VT_HEX, OPT_LOW_BYTE_FIRST};
  struct Case {
    std::string text;
    Bytes written_order, low_byte_first;
  };
  const std::string eighty_digits = std::string(40, '0') + std::string(40, 'f');
  Bytes forty(40, 0x00);
  // 80 digits pack into 40 bytes: the first 40 digits, all zeros, fill bytes 0 to 19, and the 40 f
  // digits fill the rest.
  for (int i = 20; i < 40; ++i)
    forty[i] = 0xFF;
  // An odd count of digits leaves the first digit alone in its byte: "ABC" gives 0A BC and "12345"
  // gives 01 23 45. Low byte first reverses whole bytes, not digits.
  const Case cases[] = {
      {"1F", {0x1F}, {0x1F}},
      {"1FH", {0x1F}, {0x1F}},
      {"1fh", {0x1F}, {0x1F}},
      {"10", {0x10}, {0x10}},  // sixteen: hexadecimal alone reads every hex form as hex
      {"ABC", {0x0A, 0xBC}, {0xBC, 0x0A}},
      {"12345", {0x01, 0x23, 0x45}, {0x45, 0x23, 0x01}},
      {"0001", {0x00, 0x01}, {0x01, 0x00}},  // leading zeros take room
      {"0H", {0x00}, {0x00}},
      {eighty_digits, forty, Bytes(forty.rbegin(), forty.rend())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(c.text, hex), ok(VT_HEX, c.written_order)) << c.text;
    EXPECT_EQ(convert(c.text, hex_low_first), ok(VT_HEX, c.low_byte_first)) << c.text;
  }
  // Holds because the text of 80 digits is the last case; a case added after it would change the
  // count.
  EXPECT_EQ(parser_.state().digit_count, 80);
}

TEST_F(ConvertTest, ARowOfSeveralTypesNeedsTheTrailingHForHexadecimal) {
  const Row hex_decimal{VT_HEX | VT_DECIMAL, 0, 1};
  const Row all_three{VT_HEX | VT_DECIMAL | VT_STRING, 0, 1};
  EXPECT_EQ(convert("10", hex_decimal), ok(VT_DECIMAL, {0x0A}));
  EXPECT_EQ(convert("10H", hex_decimal), ok(VT_HEX, {0x10}));
  // Without the H this is not read as hexadecimal, and F is no decimal digit, so no reading is
  // left; with VT_STRING added, the same text is stored as a string below.
  EXPECT_EQ(convert("1F", hex_decimal), kBadValue);
  EXPECT_EQ(convert("10", all_three), ok(VT_DECIMAL, {0x0A}));
  EXPECT_EQ(convert("10H", all_three), ok(VT_HEX, {0x10}));
  EXPECT_EQ(convert("1F", all_three), ok(VT_STRING, {'1', 'F'}));
  EXPECT_EQ(convert("X1", hex_decimal), kBadValue);
  EXPECT_EQ(convert("X1", all_three), ok(VT_STRING, {'X', '1'}));
  // A hexadecimal reading, once taken, is final: the decimal and string readings are not tried.
  EXPECT_EQ(convert("12H", Row{VT_HEX | VT_STRING}), ok(VT_HEX, {0x12}));
}

TEST_F(ConvertTest, QuotedAndEmptyTokens) {
  for (std::uint8_t types : {VT_HEX, VT_DECIMAL, VT_STRING, std::uint8_t{VT_HEX | VT_DECIMAL}}) {
    // An empty token is accepted whatever the row's types are, with value type 0 and no bytes.
    EXPECT_EQ(convert(",", Row{types}), ok(0, {})) << int{types};
    EXPECT_EQ(convert("'' x", Row{types}), ok(0, {})) << int{types};
  }
  EXPECT_EQ(convert("'ABC'", Row{VT_STRING}), ok(VT_STRING, {'A', 'B', 'C'}));
  // Quotes make the token a string: even valid digits are refused by a row without VT_STRING.
  EXPECT_EQ(convert("'ABC'", Row{VT_HEX}), kBadValue);
  EXPECT_EQ(convert("'12'", Row{VT_DECIMAL | VT_HEX}), kBadValue);
  EXPECT_EQ(convert("'12'", Row{VT_DECIMAL | VT_STRING}), ok(VT_STRING, {'1', '2'}));
  EXPECT_EQ(convert("abc", Row{VT_STRING}), ok(VT_STRING, {'A', 'B', 'C'}));
}

// Decimal text and the bytes it must give, or a refusal.
struct DecimalCase {
  std::string text;
  Row row;
  bool accepted;
  // Negative values wrap modulo 2^32: -128 becomes 0xFFFFFF80, whose low byte 0x80 is the value
  // for a field of 1 byte.
  std::uint32_t pattern;  // the 32-bit result; its n low bytes are the value
};

std::string dec(std::int64_t v) {
  return std::to_string(v);
}

// Both ends of every range, the values just outside them, and under OPT_SIGNED the texts outside
// the signed range whose 32-bit pattern lies inside it.
std::vector<DecimalCase> range_cases() {
  std::vector<DecimalCase> cases;
  // The cases reach 2^32 and its negative, which is why they are computed in 64 bits.
  const std::int64_t two32 = std::int64_t{1} << 32;
  auto add = [&](std::int64_t v, Row row, bool accepted) {
    cases.push_back({dec(v), row, accepted, static_cast<std::uint32_t>(v)});
  };
  // For n = 1 the span is 256, so 255 is accepted and 256 refused. OPT_VARIABLE must change
  // neither the limits nor the count of bytes stored at these lengths.
  for (std::uint8_t n : {1, 2, 3}) {
    for (std::uint16_t variable : {std::uint16_t{0}, OPT_VARIABLE}) {
      const std::int64_t span = std::int64_t{1} << (8 * n);
      const Row plain{VT_DECIMAL, variable, n};
      add(0, plain, true);
      add(span - 1, plain, true);
      add(span, plain, false);
      add(two32 - 1, plain, false);

      const Row sig{VT_DECIMAL, static_cast<std::uint16_t>(OPT_SIGNED | variable), n};
      // With n = 1, half is 128 and the range is -128 to 127. The check is on the 32-bit pattern,
      // so 4294967168 (0xFFFFFF80) passes as -128, while 4294967167 (0xFFFFFF7F) reads as -129 and
      // is refused.
      const std::int64_t half = span / 2;
      add(-half, sig, true);
      add(half - 1, sig, true);
      add(-half - 1, sig, false);
      add(half, sig, false);
      add(two32 - half, sig, true);  // the pattern of the lowest value
      add(two32 - 1, sig, true);     // the pattern of -1
      add(two32 - half - 1, sig, false);
      add(-(two32 - 1), sig, true);         // the pattern of 1
      // For n = 1 this is -4294967169, whose pattern is 127; the next case, -4294967168, has the
      // pattern 128 and falls just outside.
      add(-(two32 - half + 1), sig, true);  // the pattern of the highest value
      add(-(two32 - half), sig, false);
    }
  }
  for (std::uint8_t length : {4, 5, 80}) {
    // Lengths above 4 need OPT_VARIABLE for decimal values, so 5 and 80 get it and 4 does without.
    const std::uint16_t variable = length == 4 ? 0 : OPT_VARIABLE;
    for (std::uint16_t sign : {std::uint16_t{0}, OPT_SIGNED}) {
      const Row row{VT_DECIMAL, static_cast<std::uint16_t>(variable | sign), length};
      add(0, row, true);
      add(two32 - 1, row, true);
      add(two32, row, false);
      if (sign != 0) {
        add(-(two32 - 1), row, true);
        add(-2147483648, row, true);
        // The magnitude itself must fit in 32 bits: 2^32 is refused with either sign, although its
        // low 32 bits are 0.
        add(-two32, row, false);
      }
    }
  }
  return cases;
}

TEST_F(ConvertTest, DecimalRangesAtBothEnds) {
  for (const DecimalCase& c : range_cases()) {
    // A decimal value has at most 4 bytes, however long the field is, and its lowest byte comes
    // first.
    const std::uint8_t n = c.row.field_length < 4 ? c.row.field_length : 4;
    Bytes bytes;
    for (std::uint8_t i = 0; i < n; ++i)
      bytes.push_back(static_cast<std::uint8_t>(c.pattern >> (8 * i)));
    const Converted expected = c.accepted ? ok(VT_DECIMAL, bytes) : kBadValue;
    EXPECT_EQ(convert(c.text, c.row), expected) << c.text << " in " << int{c.row.field_length}
                                                << " bytes, options " << std::hex << c.row.options;
  }
}

TEST_F(ConvertTest, DecimalFormsAndLimits) {
  const Row signed1{VT_DECIMAL, OPT_SIGNED, 1};
  EXPECT_EQ(convert("-5", signed1), ok(VT_DECIMAL, {0xFB}));
  EXPECT_EQ(convert("-128", signed1), ok(VT_DECIMAL, {0x80}));
  EXPECT_EQ(convert("-129", signed1), kBadValue);
  // Without OPT_SIGNED a leading '-' is not a number, and '+' never makes the decimal form.
  EXPECT_EQ(convert("-5", Row{VT_DECIMAL, 0, 1}), kBadValue);
  // "-5" has no decimal form here, so the string reading gets its turn, unlike "256" below, which
  // has the form but not the range.
  EXPECT_EQ(convert("-5", Row{VT_DECIMAL | VT_STRING, 0, 1}), ok(VT_STRING, {'-', '5'}));
  EXPECT_EQ(convert("+5", signed1), kBadValue);
  EXPECT_EQ(convert("+5", Row{VT_DECIMAL | VT_STRING, OPT_SIGNED, 1}), ok(VT_STRING, {'+', '5'}));
  // Above 4 bytes only under OPT_VARIABLE, and then the value is 4 bytes.
  EXPECT_EQ(convert("1", Row{VT_DECIMAL, 0, 5}), kBadValue);
  EXPECT_EQ(convert("1", Row{VT_DECIMAL, OPT_VARIABLE, 5}), ok(VT_DECIMAL, {1, 0, 0, 0}));
  // 11 characters: a '-' and 10 digits, or 11 digits, which the converter refuses.
  EXPECT_EQ(convert("-1234567890", Row{VT_DECIMAL, OPT_SIGNED, 4}),
            ok(VT_DECIMAL, {0x2E, 0xFD, 0x69, 0xB6}));
  EXPECT_EQ(convert("12345678901", Row{VT_DECIMAL, 0, 4}), kBadValue);
  // Refused for its 12 characters, not for its value, which is 1.
  EXPECT_EQ(convert("000000000001", Row{VT_DECIMAL, 0, 4}), kBadValue);
  EXPECT_EQ(convert("-12345678901", Row{VT_DECIMAL, OPT_SIGNED, 4}), kBadValue);
  // OPT_LOW_BYTE_FIRST is for hexadecimal values only.
  EXPECT_EQ(convert("12", Row{VT_DECIMAL, OPT_LOW_BYTE_FIRST, 4}), ok(VT_DECIMAL, {12, 0, 0, 0}));
  EXPECT_EQ(convert("12", Row{VT_DECIMAL, 0, 4}), ok(VT_DECIMAL, {12, 0, 0, 0}));
  // A failing decimal reading is final: the string reading is not tried.
  EXPECT_EQ(convert("256", Row{VT_DECIMAL | VT_STRING, 0, 1}), kBadValue);
}

// The text and the row are set up before the scope opens, so the count covers just the loop. One
// set-up serves all rounds because converting leaves the row as it was.
TEST_F(ConvertTest, ConversionAllocatesNothing) {
  const std::string text = "-1234567890";
  memory_.write_bytes(kText, text);
  ParamDescriptor row = parser_.descriptor_at(kRow);
  row.accepted_types() = VT_DECIMAL | VT_HEX;
  row.options() = OPT_SIGNED;
  row.field_length() = 4;
  testing::AllocationScope scope;
  for (int i = 0; i < 100; ++i) {
    parser_.locate_text(kText.segment, kText.offset, static_cast<std::uint16_t>(text.size()));
    (void)parser_.next_token();
    (void)parser_.convert_value(kRow);
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace attrbyte::parser
