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
constexpr std::uint16_t kArea = 0x0400;
constexpr std::uint16_t kGuardSize = 16;
constexpr std::uint8_t kGuard = 0xEE;
// What the area holds before the first value: every byte the store writes shows against it.
constexpr std::uint8_t kPrefill = 0x5A;

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Out {
  std::uint8_t occurrences, given, first_type, bytes_used;
  std::uint16_t next_free;  // relative to output
  std::uint8_t values_stored;
  friend bool operator==(const Out&, const Out&) = default;
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{occurrences " << int{o.occurrences} << ", given " << std::hex << int{o.given}
            << ", first_type " << int{o.first_type} << std::dec << ", bytes_used "
            << int{o.bytes_used} << ", next_free +" << o.next_free << ", values_stored "
            << int{o.values_stored} << "}";
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : parser_(memory_, kDataSegment) {}

  // A row and its area, with the area's end computed as the table preparation computes it unless
  // given, and guard bytes on both sides of the area.
  void lay_out(std::uint8_t field_length, std::uint8_t accepted, std::uint16_t options,
               std::uint16_t area_size = 0) {
    ParamDescriptor r = row();
    r.output() = kArea;
    r.field_length() = field_length;
    r.accepted_types() = accepted;
    r.options() = options;
    if (area_size == 0) area_size = field_length + ((options & OPT_HEADER) ? 4 : 0);
    area_size_ = area_size;
    r.output_end() = static_cast<std::uint16_t>(kArea + area_size - 1);
    r.next_free() = kArea;
    r.occurrences() = 0;
    r.given() = 0;
    r.first_type() = 0;
    r.bytes_used() = 0;
    parser_.state().values_stored = 0;
    memory_.fill(at(kArea - kGuardSize), kGuardSize, kGuard);
    memory_.fill(at(kArea), area_size, kPrefill);
    memory_.fill(at(static_cast<std::uint16_t>(kArea + area_size)), kGuardSize, kGuard);
  }

  Outcome store(const Bytes& value, std::uint8_t type, bool quoted = false) {
    ParseState& s = parser_.state();
    s.token.fill(' ');
    std::copy(value.begin(), value.end(), s.token.begin());
    s.token_length = static_cast<std::uint16_t>(value.size());
    s.value_type = type;
    s.token_flags = quoted ? TF_QUOTED : 0;
    return parser_.store_value(kRow);
  }

  // The area must start with `expected`, the rest of it untouched, and the guards intact.
  void expect_area(const Bytes& expected) {
    ASSERT_LE(expected.size(), area_size_);
    Bytes full(kGuardSize, kGuard);
    full =
        full + expected + Bytes(area_size_ - expected.size(), kPrefill) + Bytes(kGuardSize, kGuard);
    EXPECT_EQ(region(), full);
  }

  Out out() {
    const ParamDescriptor r = row();
    return {r.occurrences(),
            r.given(),
            r.first_type(),
            r.bytes_used(),
            static_cast<std::uint16_t>(r.next_free() - kArea),
            parser_.state().values_stored};
  }

  // Everything a refused value must leave as it was.
  Bytes snapshot() {
    const std::uint32_t r = row().address().linear();
    return region() + Bytes(memory_.bytes().begin() + r, memory_.bytes().begin() + r + 24) +
           Bytes{parser_.state().values_stored};
  }

  Bytes region() {
    const std::uint32_t first = at(kArea - kGuardSize).linear();
    return Bytes(memory_.bytes().begin() + first,
                 memory_.bytes().begin() + first + area_size_ + std::ptrdiff_t{2} * kGuardSize);
  }

  ParamDescriptor row() { return parser_.descriptor_at(kRow); }
  Far at(std::uint16_t offset) { return Far{kDataSegment, offset}; }

  Memory memory_;
  Parser parser_;
  std::uint16_t area_size_ = 0;
};

TEST_F(StoreTest, FixedSlotsArePaddedByType) {
  lay_out(8, VT_STRING, 0);
  ASSERT_FALSE(store(text("ABC"), VT_STRING).failed());
  expect_area(text("ABC     "));
  EXPECT_EQ(out(), (Out{1, 0x80, VT_STRING, 8, 8, 1}));

  lay_out(8, VT_STRING, OPT_ZERO_PAD);
  ASSERT_FALSE(store(text("ABC"), VT_STRING).failed());
  expect_area(text("ABC") + Bytes(5, 0));

  lay_out(2, VT_HEX, 0);  // a number is padded with 00h
  ASSERT_FALSE(store({0x7F}, VT_HEX).failed());
  expect_area({0x7F, 0x00});
  EXPECT_EQ(out().first_type, VT_HEX);
}

TEST_F(StoreTest, AValueOfExactlyTheFieldLengthFitsAndOneMoreByteIsRefused) {
  lay_out(63, VT_STRING, OPT_ZERO_PAD);
  const Bytes before = snapshot();
  EXPECT_EQ(store(Bytes(64, 'N'), VT_STRING).code, PR_NO_ROOM);
  EXPECT_EQ(snapshot(), before);
  ASSERT_FALSE(store(Bytes(63, 'N'), VT_STRING).failed());
  expect_area(Bytes(63, 'N'));
  EXPECT_EQ(out(), (Out{1, 0x80, VT_STRING, 63, 63, 1}));
}

TEST_F(StoreTest, TheAttributeAreaIsExactlyFullAfterOneValue) {
  // A 1-byte hexadecimal field under OPT_HEADER: header and byte fill the 5 bytes, so there is no
  // room for the end-of-list byte and the byte after the area stays as it was.
  lay_out(1, VT_HEX, OPT_HEADER);
  ASSERT_FALSE(store({0x2F}, VT_HEX).failed());
  expect_area({0x01, 0x01, VT_HEX, 0x00, 0x2F});
  EXPECT_EQ(out(), (Out{1, 0x80, VT_HEX, 5, 5, 1}));
}

TEST_F(StoreTest, HeadersAndTheEndOfListByte) {
  lay_out(2, VT_STRING | VT_HEX, OPT_HEADER | OPT_REPEATABLE, 20);
  ASSERT_FALSE(store(text("A"), VT_STRING).failed());
  const Bytes first = Bytes{1, 2, VT_STRING, 0} + text("A ");
  expect_area(first + Bytes{0});
  ASSERT_FALSE(store({0x12}, VT_HEX, false).failed());
  const Bytes second = Bytes{2, 2, VT_HEX, 0, 0x12, 0x00};
  expect_area(first + second + Bytes{0});
  EXPECT_EQ(out(), (Out{2, 0x80, VT_STRING, 12, 12, 2}));
  // A third fits (18 bytes) with its end-of-list byte; a fourth would end at byte 24 of 20.
  ASSERT_FALSE(store(text("B"), VT_STRING, true).failed());
  const Bytes third = Bytes{3, 2, VT_STRING | VT_QUOTED, 0} + text("B ");
  expect_area(first + second + third + Bytes{0});
  const Bytes before = snapshot();
  EXPECT_EQ(store(text("C"), VT_STRING).code, PR_NO_ROOM);  // 2 bytes remain, but it needs 6
  EXPECT_EQ(snapshot(), before);
}

TEST_F(StoreTest, VariableSlotsTakeTheValuesOwnLength) {
  lay_out(8, VT_STRING, OPT_VARIABLE | OPT_REPEATABLE, 8);
  ASSERT_FALSE(store(text("AB"), VT_STRING).failed());
  ASSERT_FALSE(store({}, 0).failed());
  ASSERT_FALSE(store(text("CDE"), VT_STRING).failed());
  expect_area(text("ABCDE"));
  EXPECT_EQ(out(), (Out{3, 0x80, VT_STRING, 5, 5, 3}));

  lay_out(8, VT_STRING, OPT_VARIABLE | OPT_REPEATABLE | OPT_HEADER, 20);
  ASSERT_FALSE(store(text("ABC"), VT_STRING).failed());
  ASSERT_FALSE(store({}, 0, true).failed());  // a quoted empty text: type byte 01h, no slot
  expect_area(Bytes{1, 3, VT_STRING, 0} + text("ABC") + Bytes{2, 0, VT_QUOTED, 0} + Bytes{0});
  EXPECT_EQ(out(), (Out{2, 0x80, VT_STRING, 11, 11, 2}));
}

TEST_F(StoreTest, AnEmptyValueIsCountedAndPaddedWithZeros) {
  lay_out(4, VT_STRING, 0);  // a string field without OPT_ZERO_PAD
  ASSERT_FALSE(store({}, 0).failed());
  expect_area(Bytes(4, 0x00));
  EXPECT_EQ(out(), (Out{1, 0x80, 0, 4, 4, 1}));

  lay_out(1, VT_HEX, OPT_HEADER);
  ASSERT_FALSE(store({}, 0).failed());
  expect_area({1, 1, 0, 0, 0});  // a nonzero length byte: the slot exists, empty

  // An empty value passes the type check whatever it is.
  lay_out(2, VT_DECIMAL, 0);
  EXPECT_FALSE(store({}, VT_STRING).failed());
}

TEST_F(StoreTest, QuotedValuesCarryTheQuotedBit) {
  lay_out(4, VT_STRING, OPT_HEADER);
  ASSERT_FALSE(store(text("ab"), VT_STRING, true).failed());
  expect_area(Bytes{1, 4, VT_STRING | VT_QUOTED, 0} + text("ab  "));
  EXPECT_EQ(out().first_type, VT_STRING | VT_QUOTED);
  EXPECT_EQ(parser_.state().value_type, VT_STRING | VT_QUOTED);
}

TEST_F(StoreTest, TheFirstTypeIsSetByTheFirstNonEmptyValueOnly) {
  lay_out(2, VT_STRING | VT_HEX, OPT_REPEATABLE, 8);
  ASSERT_FALSE(store({}, 0).failed());
  EXPECT_EQ(out().first_type, 0);
  ASSERT_FALSE(store({0x01}, VT_HEX).failed());
  ASSERT_FALSE(store(text("X"), VT_STRING).failed());
  EXPECT_EQ(out(), (Out{3, 0x80, VT_HEX, 6, 6, 3}));
  expect_area(Bytes{0, 0, 0x01, 0x00} + text("X "));
}

TEST_F(StoreTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* why;
    std::uint8_t field_length, accepted;
    std::uint16_t options, area_size;
    Bytes value;
    std::uint8_t type;
  };
  const Case cases[] = {
      {"too long", 2, VT_STRING, 0, 0, text("ABC"), VT_STRING},
      {"no room: area ends before the slot", 4, VT_STRING, 0, 3, text("A"), VT_STRING},
      {"no room for header and slot", 4, VT_STRING, OPT_HEADER, 7, text("A"), VT_STRING},
      {"type: a prefix value for a row without strings", 4, VT_HEX, 0, 0, text("A"), VT_STRING},
      {"no room below output", 1, VT_STRING, 0, 0xFFFF, text("A"), VT_STRING},
      {"next free below the area", 2, VT_STRING, 0, 0xFFFE, text("A"), VT_STRING},
  };
  for (const Case& c : cases) {
    lay_out(c.field_length, c.accepted, c.options, c.area_size >= 0xFFFE ? 2 : c.area_size);
    if (c.area_size == 0xFFFF)
      row().output_end() = kArea - 1;  // an area that ends before it starts
    if (c.area_size == 0xFFFE)
      row().next_free() = kArea - 8;  // a row the table preparation never reached
    const Bytes before = snapshot();
    EXPECT_EQ(store(c.value, c.type).code, PR_NO_ROOM) << c.why;
    EXPECT_EQ(snapshot(), before) << c.why;
  }

  // A second value for a row that is not repeatable: the first stays.
  lay_out(1, VT_HEX, 0);
  ASSERT_FALSE(store({1}, VT_HEX).failed());
  const Bytes before = snapshot();
  EXPECT_EQ(store({0}, VT_HEX).code, PR_NO_ROOM);
  EXPECT_EQ(snapshot(), before);
  expect_area({1});
}

TEST_F(StoreTest, CountersAreEightBitsWide) {
  lay_out(4, VT_STRING, OPT_VARIABLE | OPT_REPEATABLE, 4);
  for (int i = 0; i < 257; ++i)
    ASSERT_FALSE(store({}, 0).failed());
  EXPECT_EQ(out(), (Out{1, 0x80, 0, 0, 0, 1}));  // 257 empty values of no length
}

TEST_F(StoreTest, AnAreaAtTheTopOfTheSegmentCannotWrapPastItsEnd) {
  // The area's last byte is FFFEh; a value whose slot would run past it is refused, and no byte
  // at the bottom of the segment is written.
  ParamDescriptor r = row();
  r.output() = 0xFFF0;
  r.output_end() = 0xFFFE;
  r.next_free() = 0xFFF0;
  r.field_length() = 200;
  r.accepted_types() = VT_STRING;
  r.options() = OPT_VARIABLE | OPT_HEADER | OPT_REPEATABLE;
  const Bytes low(memory_.bytes().begin() + at(0).linear(),
                  memory_.bytes().begin() + at(0).linear() + 256);
  EXPECT_EQ(store(Bytes(40, 'W'), VT_STRING).code, PR_NO_ROOM);
  ASSERT_FALSE(store(Bytes(11, 'W'), VT_STRING).failed());  // 4 + 11 bytes end at FFFEh
  EXPECT_EQ(r.next_free(), 0xFFFF);
  EXPECT_EQ(memory_.byte(at(0xFFFF)), 0);  // outside the area: no end-of-list byte
  const Bytes low_after(memory_.bytes().begin() + at(0).linear(),
                        memory_.bytes().begin() + at(0).linear() + 256);
  EXPECT_EQ(low_after, low);
}

TEST_F(StoreTest, StoringAllocatesNothing) {
  lay_out(4, VT_STRING, OPT_VARIABLE | OPT_REPEATABLE | OPT_HEADER, 200);
  const Bytes value = text("AB");
  testing::AllocationScope scope;
  for (int i = 0; i < 100; ++i) {
    row().next_free() = kArea;
    (void)store(value, VT_STRING);
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace attrbyte::parser
