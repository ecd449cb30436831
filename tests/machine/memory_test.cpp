#include "machine/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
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

// Each memory is a megabyte of its own, zero-filled when made: also after an earlier one (the
// first of a process, which lives elsewhere than the later ones) was written and given up.
TEST(MemoryTest, EveryMemoryIsZeroFilledAndApartFromTheOthers) {
  const auto all_zero = [](const Memory& m) {
    return std::all_of(m.bytes().begin(), m.bytes().end(), [](std::uint8_t b) { return b == 0; });
  };
  const Far spots[] = {{0x0000, 0x0000}, {0x0800, 0x0123}, {0xF000, 0xFFFF}};
  for (int round = 0; round < 3; ++round) {
    auto first = std::make_unique<Memory>();
    Memory second;
    ASSERT_TRUE(all_zero(*first)) << "round " << round;
    ASSERT_TRUE(all_zero(second)) << "round " << round;
    for (const Far at : spots)
      first->set_byte(at, 0xA5);
    for (const Far at : spots)
      EXPECT_EQ(second.byte(at), 0) << "round " << round;
    Memory moved(std::move(*first));
    first.reset();  // a moved-from memory gives nothing up
    for (const Far at : spots)
      EXPECT_EQ(moved.byte(at), 0xA5) << "round " << round;
  }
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

// read_bytes and find must see exactly what byte() sees at at + i, wraps included, and be watched
// as those byte() reads would be.
TEST(MemoryTest, RunReadsAgreeWithByteReadsAcrossBothWraps) {
  Memory m;
  for (std::uint32_t i = 0; i < memory_size; ++i)  // no NUL anywhere but the two below
    m.set_byte(Far{static_cast<std::uint16_t>(i >> 4), static_cast<std::uint16_t>(i & 15)},
               static_cast<std::uint8_t>(1 + i % 251));
  m.set_byte({0x2000, 0xFFFE}, 0);  // a NUL just before the segment wraps
  m.set_byte({0x2000, 0x0003}, 0);  // and one just after it
  struct Case {
    Far at;
    std::uint32_t limit;
    bool wraps;
  };
  const Case cases[] = {
      {{0x1000, 0x0010}, 40, false},  // straight
      {{0x2000, 0xFFF0}, 8, false},   // stops before the NUL
      {{0x2000, 0xFFFF}, 40, true},   // wraps inside the segment, then meets the NUL at offset 3
      {{0xFFFF, 0x0008}, 40, true},   // wraps at 1 MiB
      {{0xF000, 0xFFFA}, 20, true},   // reaches the end of memory and of the segment at once
      {{0xF000, 0xFFFA}, 6, false},   // ends right there
      {{0x3000, 0x0000}, 0, false},
  };
  for (const Case& c : cases) {
    std::string by_byte;
    std::uint32_t expected_length = c.limit;
    for (std::uint32_t i = 0; i < c.limit; ++i) {
      const std::uint8_t b = m.byte(c.at + static_cast<std::uint16_t>(i));
      if (b == 0) {
        expected_length = i;
        break;
      }
    }
    for (std::uint32_t i = 0; i < c.limit; ++i)
      by_byte.push_back(static_cast<char>(m.byte(c.at + static_cast<std::uint16_t>(i))));
    const std::string where = std::to_string(c.at.segment) + ":" + std::to_string(c.at.offset);

    EXPECT_EQ(m.find(c.at, c.limit, 0), expected_length) << where;
    std::string copied(c.limit, '\xEE');
    m.read_bytes(c.at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copied.data()),
                                               copied.size()));
    EXPECT_EQ(copied, by_byte) << where;

    // A run in one piece is handed out as it stands; one that wraps is not.
    const std::span<const std::uint8_t> run = m.run(c.at, c.limit);
    EXPECT_EQ(run.size(), c.wraps ? 0u : c.limit) << where;
    if (!c.wraps) {
      EXPECT_EQ(std::string(run.begin(), run.end()), by_byte) << where;
    }

    // Every byte looked at counts once under an empty window; the NUL found is looked at too.
    m.watch_reads(1, 0);
    (void)m.find(c.at, c.limit, 0);
    EXPECT_EQ(m.reads_outside_window(), std::min(expected_length + 1, c.limit)) << where;
    m.watch_reads(1, 0);
    m.read_bytes(c.at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copied.data()),
                                               copied.size()));
    EXPECT_EQ(m.reads_outside_window(), c.limit) << where;
    m.watch_reads(1, 0);
    (void)m.run(c.at, c.limit);  // counted at once, in full
    EXPECT_EQ(m.reads_outside_window(), c.wraps ? 0u : c.limit) << where;
    // A window over the run's first byte leaves the others counted.
    m.watch_reads(c.at.linear(), c.at.linear());
    m.read_bytes(c.at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copied.data()),
                                               copied.size()));
    EXPECT_EQ(m.reads_outside_window(), c.limit == 0 ? 0u : c.limit - 1) << where;
    m.stop_watching();
  }
}

}  // namespace
}  // namespace attrbyte
