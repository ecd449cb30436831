// The records are written by callers as initialised data, so every field must sit at its offset
// with its width: each case writes one field through its accessor into a zeroed record and checks
// the record's raw bytes.
#include "parser/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace attrbyte::parser {
namespace {

constexpr Far kAt{0x2000, 0x0100};

struct FieldCase {
  std::string name;
  std::uint16_t offset;
  int width;                           // bytes
  std::function<void(Memory&)> write;  // writes 0xA5 (8 bits) or 0xC3B4 (16 bits)
};

void expect_layout(std::uint16_t record_size, const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    Memory m;
    c.write(m);
    std::vector<std::uint8_t> expected(record_size + 2, 0);
    if (c.width == 1) {
      expected[c.offset] = 0xA5;
    } else {
      expected[c.offset] = 0xB4;
      expected[c.offset + 1] = 0xC3;
    }
    std::vector<std::uint8_t> actual(m.bytes().begin() + kAt.linear(),
                                     m.bytes().begin() + kAt.linear() + record_size + 2);
    EXPECT_EQ(actual, expected) << c.name;
  }
}

template <typename View, typename Accessor>
FieldCase u8_field(std::string name, std::uint16_t offset, Accessor accessor) {
  return {std::move(name), offset, 1, [accessor](Memory& m) { accessor(View(m, kAt)) = 0xA5; }};
}
template <typename View, typename Accessor>
FieldCase u16_field(std::string name, std::uint16_t offset, Accessor accessor) {
  return {std::move(name), offset, 2, [accessor](Memory& m) { accessor(View(m, kAt)) = 0xC3B4; }};
}

TEST(RecordsTest, ParseRequestIsTwentyBytesAtItsOffsets) {
  using R = ParseRequest;
  EXPECT_EQ(R::size, 20);
  expect_layout(R::size,
                {
                    u16_field<R>("table", 0, [](R r) { return r.table(); }),
                    u16_field<R>("text_offset", 2, [](R r) { return r.text_offset(); }),
                    u16_field<R>("text_segment", 4, [](R r) { return r.text_segment(); }),
                    u16_field<R>("text_length", 6, [](R r) { return r.text_length(); }),
                    u16_field<R>("control", 8, [](R r) { return r.control(); }),
                    u8_field<R>("max_values", 10, [](R r) { return r.max_values(); }),
                    u8_field<R>("values_stored", 11, [](R r) { return r.values_stored(); }),
                    u16_field<R>("result", 12, [](R r) { return r.result(); }),
                    u16_field<R>("reserved_1", 14, [](R r) { return r.reserved_1(); }),
                    u16_field<R>("reserved_2", 16, [](R r) { return r.reserved_2(); }),
                    u16_field<R>("error_column", 18, [](R r) { return r.error_column(); }),
                });
}

TEST(RecordsTest, ParamDescriptorIsTwentyFourBytesAtItsOffsets) {
  using D = ParamDescriptor;
  EXPECT_EQ(D::size, 24);
  expect_layout(D::size,
                {
                    u8_field<D>("first_position", 0, [](D d) { return d.first_position(); }),
                    u8_field<D>("last_position", 1, [](D d) { return d.last_position(); }),
                    u16_field<D>("output", 2, [](D d) { return d.output(); }),
                    u8_field<D>("field_length", 4, [](D d) { return d.field_length(); }),
                    u8_field<D>("accepted_types", 5, [](D d) { return d.accepted_types(); }),
                    u16_field<D>("options", 6, [](D d) { return d.options(); }),
                    u16_field<D>("name", 8, [](D d) { return d.name(); }),
                    u16_field<D>("output_end", 10, [](D d) { return d.output_end(); }),
                    u8_field<D>("bytes_used", 12, [](D d) { return d.bytes_used(); }),
                    u8_field<D>("first_type", 13, [](D d) { return d.first_type(); }),
                    u8_field<D>("given", 14, [](D d) { return d.given(); }),
                    u8_field<D>("occurrences", 15, [](D d) { return d.occurrences(); }),
                    u16_field<D>("next_free", 16, [](D d) { return d.next_free(); }),
                });
}

TEST(RecordsTest, KeywordNameAndValueHeaderLayouts) {
  using K = KeywordName;
  using H = ValueHeader;
  expect_layout(
      4, {
             u8_field<K>("full_length", 0, [](K k) { return k.full_length(); }),
             u8_field<K>("shortest_abbreviation", 1, [](K k) { return k.shortest_abbreviation(); }),
             u8_field<K>("character 0", 2, [](K k) { return k.character(0); }),
             u8_field<K>("character 2", 4, [](K k) { return k.character(2); }),
         });
  EXPECT_EQ(H::size, 4);
  expect_layout(H::size, {
                             u8_field<H>("occurrence", 0, [](H h) { return h.occurrence(); }),
                             u8_field<H>("length", 1, [](H h) { return h.length(); }),
                             u8_field<H>("type", 2, [](H h) { return h.type(); }),
                             u8_field<H>("reserved", 3, [](H h) { return h.reserved(); }),
                         });
}

TEST(RecordsTest, FieldsReadBackWhatMemoryHoldsAndRowsStepByTwentyFourBytes) {
  Memory m;
  // A row as a caller writes it: 1, 0, output 0150h, 63, 80h, 0200h.
  m.write_bytes(kAt, std::vector<std::uint8_t>{1, 0, 0x50, 0x01, 63, 0x80, 0x00, 0x02});
  ParamDescriptor row(m, kAt);
  EXPECT_EQ(row.first_position(), 1);
  EXPECT_EQ(row.output(), 0x0150);
  EXPECT_EQ(row.field_length(), 63);
  EXPECT_EQ(row.options(), OPT_ZERO_PAD);
  EXPECT_EQ(row.next().address(), (kAt + 24));
  EXPECT_FALSE(row.is_table_end());
  m.set_word(kAt + 24, TABLE_END);
  EXPECT_TRUE(row.next().is_table_end());
}

// A record that runs past the end of its segment continues at offset 0 of the same segment, and
// one that runs past 1 MiB continues at linear 0: its fields must reach the bytes byte() reaches at
// address + offset, as in a record that lies in one piece. A view made under a watch is watched.
TEST(RecordsTest, FieldsReachTheirBytesWhereverTheRecordLies) {
  const Far places[] = {kAt, Far{0x2000, 0xFFF0}, Far{0xFFFF, 0x0008}};
  for (const Far at : places) {
    Memory m;
    ParamDescriptor row(m, at);
    row.output() = 0x1234;      // offset 2
    row.output_end() = 0x5678;  // offset 10
    row.occurrences() = 0x9A;   // offset 15
    row.next_free() = 0xBCDE;   // offset 16: past the segment's end in the second place
    const std::pair<std::uint16_t, std::uint8_t> bytes[] = {
        {2, 0x34}, {3, 0x12}, {10, 0x78}, {11, 0x56}, {15, 0x9A}, {16, 0xDE}, {17, 0xBC}};
    for (const auto& [offset, value] : bytes)
      EXPECT_EQ(m.byte(at + offset), value)
          << std::hex << at.segment << ":" << at.offset << "+" << offset;
    m.set_byte(at + 17, 0x01);
    EXPECT_EQ(row.next_free(), 0x01DE) << std::hex << at.segment << ":" << at.offset;

    m.watch_reads(1, 0);
    EXPECT_EQ(ParamDescriptor(m, at).output(), 0x1234);
    EXPECT_EQ(m.reads_outside_window(), 2u);
    m.stop_watching();
  }
}

}  // namespace
}  // namespace attrbyte::parser
