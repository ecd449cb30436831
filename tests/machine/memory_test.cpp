#include "machine/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace attrbyte {
namespace {

TEST(FarTest, LinearAddressIsSegmentTimesSixteenPlusOffsetWrappingAtOneMegabyte) {
  struct Case {
    Far at;
    std::uint32_t linear;
  };
  const Case cases[] = {
      {{0x0000, 0x0000}, 0x00000}, {{0x1234, 0x0005}, 0x12345}, {{0x1000, 0xFFFF}, 0x1FFFF},
      {{0xF000, 0xFFFF}, 0xFFFFF}, {{0xFFFF, 0x0010}, 0x00000}, {{0xFFFF, 0xFFFF}, 0x0FFEF},
      {{0x0001, 0x0000}, 0x00010}, {{0x0000, 0x0010}, 0x00010},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.at.linear(), c.linear) << std::hex << c.at.segment << ":" << c.at.offset;
}

TEST(FarTest, OffsetArithmeticWrapsInsideTheSegment) {
  EXPECT_EQ((Far{0x2000, 0xFFFF} + 1), (Far{0x2000, 0x0000}));
  EXPECT_EQ((Far{0x2000, 0xFFF0} + 0x20), (Far{0x2000, 0x0010}));
  EXPECT_EQ((Far{0x2000, 0xFFFF} + 1).linear(), 0x20000u);  // not 0x30000
}

TEST(MemoryTest, WordsAreLittleEndianAndTheirHighByteWrapsInsideTheSegment) {
  Memory m;
  m.set_word({0x3000, 0x0010}, 0xBEEF);
  EXPECT_EQ(m.byte({0x3000, 0x0010}), 0xEF);
  EXPECT_EQ(m.byte({0x3000, 0x0011}), 0xBE);
  EXPECT_EQ(m.word({0x3001, 0x0000}), 0xBEEF);  // the same bytes through another segment

  m.set_word({0x3000, 0xFFFF}, 0x1234);
  EXPECT_EQ(m.byte({0x3000, 0xFFFF}), 0x34);
  EXPECT_EQ(m.byte({0x3000, 0x0000}), 0x12);
  EXPECT_EQ(m.byte({0x4000, 0x0000}), 0x00);  // the next segment's byte is untouched
}

TEST(MemoryTest, WriteBytesLaysOutARunAndWrapsInsideTheSegment) {
  Memory m;
  m.write_bytes({0x5000, 0xFFFE}, std::vector<std::uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(m.byte({0x5000, 0xFFFE}), 1);
  EXPECT_EQ(m.byte({0x5000, 0xFFFF}), 2);
  EXPECT_EQ(m.byte({0x5000, 0x0000}), 3);
  EXPECT_EQ(m.byte({0x5000, 0x0001}), 4);
  EXPECT_EQ(m.bytes()[0x60000], 0);

  // A run across the top of the megabyte goes on at linear 0.
  m.write_bytes({0xFFFF, 0x000E}, std::vector<std::uint8_t>{5, 6, 7, 8});
  EXPECT_EQ(m.bytes()[0xFFFFE], 5);
  EXPECT_EQ(m.bytes()[0xFFFFF], 6);
  EXPECT_EQ(m.bytes()[0x00000], 7);
  EXPECT_EQ(m.bytes()[0x00001], 8);
  m.fill({0x6000, 0xFFFF}, 3, 0x77);  // and a fill wraps inside its segment
  EXPECT_EQ(m.bytes()[0x6FFFF], 0x77);
  EXPECT_EQ(m.bytes()[0x60000], 0x77);
  EXPECT_EQ(m.bytes()[0x60001], 0x77);
  EXPECT_EQ(m.bytes()[0x70000], 0x00);

  m.write_bytes({0x0000, 0x0100}, "AB");
  EXPECT_EQ(m.word({0, 0x0100}), 0x4241);
  m.fill({0, 0x0100}, 3, 0xAA);
  EXPECT_EQ(m.bytes()[0x100], 0xAA);
  EXPECT_EQ(m.bytes()[0x102], 0xAA);
  EXPECT_EQ(m.bytes()[0x103], 0x00);
}

TEST(MemoryTest, WatchCountsEveryReadOutsideTheWindowButNotSnapshots) {
  Memory m;
  m.watch_reads(0x100, 0x10F);
  (void)m.byte({0, 0x100});
  (void)m.byte({0x10, 0x0F});  // linear 0x10F
  EXPECT_EQ(m.reads_outside_window(), 0u);
  (void)m.byte({0, 0x0FF});
  (void)m.word({0, 0x10F});  // its high byte lies at 0x110
  EXPECT_EQ(m.reads_outside_window(), 2u);
  (void)m.bytes()[0];
  EXPECT_EQ(m.reads_outside_window(), 2u);

  m.watch_reads(1, 0);  // an empty window: every read counts
  (void)m.byte({0, 0});
  EXPECT_EQ(m.reads_outside_window(), 1u);
  m.stop_watching();
  (void)m.byte({0, 0});
  EXPECT_EQ(m.reads_outside_window(), 1u);
}

}  // namespace
}  // namespace attrbyte
