/*
 * Checks that the table builder turns parameter descriptions into exactly the bytes a caller would
 * lay out by hand in a 64 KiB data segment. Two sample descriptions, one flat and one with nested
 * groups, are built into one memory while hand-computed rows, names and presets go into a second;
 * the tests then compare whole memories, both right after the build and after a parse through
 * each. Further tests check planning at compile time, the emitted image, the reason given for each
 * refused description, the accepted limits and the absence of allocations.
 */
#include "parser/table_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "support/allocation_counter.hpp"

namespace attrbyte::parser {
namespace {

// Segments 2000h and 5000h are far enough apart not to overlap, so the text being parsed lies
// outside the 64 KiB that hold the tables.
constexpr std::uint16_t kData = 0x2000;
constexpr std::uint16_t kTextSegment = 0x5000;
constexpr std::uint16_t kTextOffset = 0x0081;
// A nonzero filler, so that a byte the builder sets to 0 can be told from one it never touched.
constexpr std::uint8_t kPattern = 0xC7;

// Every row kind but the groups, with explicit and computed area ends and a preset.
constexpr Parameter kFlat[] = {
    {.kind = ParamKind::prefix, .length = 8, .types = VT_STRING},
    {.kind = ParamKind::keyword,
     .name = "COUNT",
     .shortest = 3,
     .length = 2,
     .types = VT_DECIMAL,
     .options = OPT_SIGNED},
    {.kind = ParamKind::switch_name,
     .name = "QUIET",
     .shortest = 1,
     .length = 1,
     .options = OPT_KEEP_CONTENTS,
     .preset = "\x01"},
    {.kind = ParamKind::positional,
     .first = 1,
     .last = 3,
     .length = 12,
     .types = VT_STRING,
     .options = OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER,
     .area_size = 100},
    {.kind = ParamKind::positional,
     .first = 4,
     .length = 4,
     .types = VT_HEX,
     .options = OPT_LOW_BYTE_FIRST},
};
// No places are given, so everything packs: the rows follow the 20-byte request, the names follow
// the end word and the areas follow the last name.
constexpr TableDescription kFlatTable{.params = kFlat};

// Groups three deep: G1=(n, G2=((a,b), xyz), h), then a top-level positional string; the table
// aligned to 16, the names at a fixed offset, the areas aligned to 8.
constexpr Parameter kNested[] = {
    {.kind = ParamKind::keyword_group, .name = "G1", .members = 3},
    {.kind = ParamKind::positional,
     .first = 1,
     .length = 2,
     .types = VT_DECIMAL,
     .area = Place::aligned(8)},
    {.kind = ParamKind::keyword_group, .name = "G2", .members = 2},
    {.kind = ParamKind::positional_group, .first = 1, .members = 2},
    {.kind = ParamKind::positional,
     .first = 1,
     .length = 1,
     .types = VT_STRING,
     .area = Place::aligned(8)},
    {.kind = ParamKind::positional,
     .first = 2,
     .length = 1,
     .types = VT_STRING,
     .area = Place::aligned(8)},
    {.kind = ParamKind::positional,
     .first = 2,
     .length = 3,
     .types = VT_STRING,
     .options = OPT_ZERO_PAD,
     .area = Place::aligned(8)},
    {.kind = ParamKind::positional,
     .first = 2,
     .length = 4,
     .types = VT_HEX,
     .area = Place::aligned(8)},
    {.kind = ParamKind::positional,
     .first = 1,
     .length = 10,
     .types = VT_STRING,
     .area = Place::aligned(8)},
};
// Aligning to 16 moves the table from 0014h, just behind the request, to 0020h. The fixed name
// offset leaves a gap after the end word at 00F8h, so both kinds of placement leave unused bytes
// to compare.
constexpr TableDescription kNestedTable{
    .params = kNested, .table = Place::aligned(16), .names = Place::at(0x0200)};

// The hand layouts: every offset worked out on paper from the rule in the header.
struct HandRow {
  // The expected fields of one 24-byte row, given as final values and not as a description. A name
  // of 0 means the row has no name record, and an output_end of 0 means no explicit area size was
  // given.
  std::uint8_t first, last;
  std::uint16_t output;
  std::uint8_t length, types;
  std::uint16_t options, name, output_end;
};

// Writes a complete layout from finished offsets without calling the builder, so that the two can
// disagree. The end is exclusive and 32 bits wide, so it could also express a layout reaching
// 10000h.
void lay_by_hand(Memory& m, std::uint16_t start, std::uint32_t end, std::uint16_t table,
                 const std::vector<HandRow>& rows,
                 const std::vector<std::pair<std::uint16_t, std::string>>& names,
                 const std::vector<std::pair<std::uint16_t, std::uint8_t>>& presets) {
  // Clearing comes first, because it would wipe out anything written earlier. It also gives 0 to
  // the alignment gaps and to the row fields that are not set below, while bytes outside the range
  // keep the caller's filler.
  m.fill(Far{kData, start}, end - start, 0);
  // The request and row objects are views: assigning through their accessors changes the bytes in
  // m, which is why they can be const here.
  const ParseRequest r(m, Far{kData, start});
  r.table() = table;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HandRow& h = rows[i];
    const ParamDescriptor d(m, Far{kData, static_cast<std::uint16_t>(table + 24 * i)});
    d.first_position() = h.first;
    d.last_position() = h.last;
    d.output() = h.output;
    d.field_length() = h.length;
    d.accepted_types() = h.types;
    d.options() = h.options;
    d.name() = h.name;
    d.output_end() = h.output_end;
  }
  // The end word sits directly behind the last row. For the five flat rows that is 0114h + 5 * 24
  // = 018Ch.
  m.set_word(Far{kData, static_cast<std::uint16_t>(table + 24 * rows.size())}, TABLE_END);
  // Each record is raw bytes: the name's length, its shortest abbreviation (0 if none was given),
  // then the characters.
  for (const auto& [at, record] : names)
    m.write_bytes(Far{kData, at}, record);
  // Presets lie inside areas that the fill set to 0, so they have to be written after it.
  for (const auto& [at, value] : presets)
    m.set_byte(Far{kData, at}, value);
}

// Request 0100h, rows from 0114h, end word 018Ch, names from 018Eh, areas packed from 019Ch.
void flat_by_hand(Memory& m) {
  // OPT_SWITCH appears here although the description leaves it out, since the builder derives it
  // from the row's kind. The repeatable area ends at 01A7h + 100 - 1 = 020Ah. The name literals
  // are split because C is a hexadecimal digit: "\x03COUNT" in one piece would read it as part of
  // the escape.
  lay_by_hand(m, 0x0100, 0x020F, 0x0114,
              {{PREFIX_POSITION, 0, 0x019C, 8, VT_STRING, 0, 0, 0},
               {0, 0, 0x01A4, 2, VT_DECIMAL, OPT_SIGNED, 0x018E, 0},
               {0, 0, 0x01A6, 1, 0, OPT_KEEP_CONTENTS | OPT_SWITCH, 0x0195, 0},
               {1, 3, 0x01A7, 12, VT_STRING, OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER, 0, 0x020A},
               {4, 0, 0x020B, 4, VT_HEX, OPT_LOW_BYTE_FIRST, 0, 0}},
              {{0x018E, std::string("\x05\x03"
                                    "COUNT")},
               {0x0195, std::string("\x05\x01"
                                    "QUIET")}},
              {{0x01A6, 1}});
}

// Request 0000h, rows from 0020h (aligned), end word 00F8h, names at 0200h, areas every 8 bytes
// from 0208h. The groups' outputs are the last rows of their spans: rows 7, 6 and 5.
void nested_by_hand(Memory& m) {
  // A group's output holds the offset of a row, not of an area: G1 spans rows 0 to 7, so it stores
  // 0020h + 7 * 24 = 00C8h. The name strings need their explicit length of 4, because their second
  // byte is 0 and would otherwise end them after one character.
  lay_by_hand(m, 0x0000, 0x023A, 0x0020,
              {{0, 0, 0x00C8, 0, 0, OPT_GROUP, 0x0200, 0},
               {1, 0, 0x0208, 2, VT_DECIMAL, 0, 0, 0},
               {0, 0, 0x00B0, 0, 0, OPT_GROUP, 0x0204, 0},
               {1, 0, 0x0098, 0, 0, OPT_GROUP, 0, 0},
               {1, 0, 0x0210, 1, VT_STRING, 0, 0, 0},
               {2, 0, 0x0218, 1, VT_STRING, 0, 0, 0},
               {2, 0, 0x0220, 3, VT_STRING, OPT_ZERO_PAD, 0, 0},
               {2, 0, 0x0228, 4, VT_HEX, 0, 0, 0},
               {1, 0, 0x0230, 10, VT_STRING, 0, 0, 0}},
              {{0x0200, std::string("\x02\x00"
                                    "G1",
                                    4)},
               {0x0204, std::string("\x02\x00"
                                    "G2",
                                    4)}},
              {});
}

// Pairs a description with its hand-made counterpart. The by_hand function has its offsets built
// in, so start must match the request offset it uses; changing one means reworking the other.
struct Layout {
  const char* name;
  const TableDescription* description;
  std::uint16_t start;
  void (*by_hand)(Memory&);
};
// The parse test picks its layouts by index, so the flat one has to stay first and the nested one
// second.
const Layout kLayouts[] = {
    {"flat", &kFlatTable, 0x0100, flat_by_hand},
    {"nested", &kNestedTable, 0x0000, nested_by_hand},
};

// Copies the full 64 KiB of a segment, so a comparison also sees bytes outside the layout.
std::vector<std::uint8_t> segment_bytes(const Memory& m, std::uint16_t segment) {
  const auto all = m.bytes().subspan(Far{segment, 0}.linear(), 0x10000);
  return {all.begin(), all.end()};
}

// Both memories start with the same filler, so a stray write anywhere in the segment shows up as a
// difference, just as a wrong byte inside the layout does.
TEST(TableBuilderTest, LaysOutTheBytesACallerWritesByHand) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    Memory built, hand;
    built.fill(Far{kData, 0}, 0x10000, kPattern);
    hand.fill(Far{kData, 0}, 0x10000, kPattern);
    const TableBuild b = build_table(built, kData, *layout.description, layout.start);
    ASSERT_FALSE(b.failed()) << b.reason();
    layout.by_hand(hand);
    const auto got = segment_bytes(built, kData), want = segment_bytes(hand, kData);
    // Going byte by byte and stopping at the first mismatch names the offset to look up in the
    // hand layout.
    for (std::uint32_t i = 0; i < 0x10000; ++i)
      ASSERT_EQ(got[i], want[i]) << "offset " << std::hex << i;
    EXPECT_EQ(b.request, layout.start);
  }
}

// Planning and locating work without a memory, and static_assert makes a wrong offset fail the
// compilation instead of the test run.
TEST(TableBuilderTest, PlansAndLocatesWhatItLaysOut) {
  constexpr TableBuild b = plan_table(kNestedTable, 0);
  static_assert(!b.failed() && b.table == 0x0020 && b.names == 0x0200 && b.end == 0x023A);
  // Row 7 lies at 0020h + 7 * 24 = 00C8h, the same value the hand layout gives for G1.
  static_assert(locate(kNestedTable, 0, 0).output == b.row(7));  // G1's span ends at row 7
  static_assert(locate(kNestedTable, 0, 2).name == 0x0204);
  // The last row's area is 10 bytes long, so its last byte is 0230h + 10 - 1 = 0239h, one below
  // the plan's exclusive end of 023Ah.
  static_assert(locate(kNestedTable, 0, 8).output == 0x0230 &&
                locate(kNestedTable, 0, 8).last == 0x0239);
  static_assert(locate(kFlatTable, 0x0100, 3).last == 0x020A);  // explicit area end
}

// The bytes at compile time equal those laid out in memory.
constexpr Parameter kOneSwitch[] = {{.kind = ParamKind::switch_name, .name = "X", .length = 1}};
constexpr TableDescription kOneSwitchTable{.params = kOneSwitch, .text_length = 7, .max_values = 1};
// The 50 bytes are 20 for the request, 24 for the row, 2 for the end word, 3 for the name record
// and 1 for the area. The result of emit_table is dropped, but an image left at zeros would fail
// the assertions below.
constexpr auto kOneSwitchImage = [] {
  std::array<std::uint8_t, 50> image{};
  (void)emit_table(kOneSwitchTable, 0x0010, image);
  return image;
}();
// Words are stored low byte first, and offsets count from the start of the segment, not of the
// image: 0010h + 20 = 0024h.
static_assert(kOneSwitchImage[0] == 0x24 && kOneSwitchImage[1] == 0x00);  // table at 0024h
static_assert(kOneSwitchImage[6] == 7 && kOneSwitchImage[10] == 1);       // length, max_values
// The row starts at image byte 20. The name record is at 0010h + 46 = 003Eh, and its 3 bytes put
// the area at 0041h, the image's last byte.
static_assert(kOneSwitchImage[20 + 2] == 0x41 && kOneSwitchImage[20 + 8] == 0x3E);  // output, name
static_assert(kOneSwitchImage[20 + 7] == 0x10);                                     // OPT_SWITCH
static_assert(kOneSwitchImage[44] == 0xFF && kOneSwitchImage[45] == 0xFF);          // the end
static_assert(kOneSwitchImage[46] == 1 && kOneSwitchImage[47] == 0 && kOneSwitchImage[48] == 'X');

TEST(TableBuilderTest, CompileTimeImageEqualsTheBytesInMemory) {
  Memory m;
  m.fill(Far{kData, 0}, 0x10000, kPattern);
  ASSERT_FALSE(build_table(m, kData, kOneSwitchTable, 0x0010).failed());
  for (std::size_t i = 0; i < kOneSwitchImage.size(); ++i)
    EXPECT_EQ(m.byte(Far{kData, static_cast<std::uint16_t>(0x0010 + i)}), kOneSwitchImage[i]) << i;
  // The first byte behind the 50-byte layout must still hold the filler.
  EXPECT_EQ(m.byte(Far{kData, 0x0010 + 50}), kPattern);
  // One byte too few: the call has to report the error and leave the buffer all zeros, not partly
  // filled.
  std::array<std::uint8_t, 49> small{};
  EXPECT_EQ(emit_table(kOneSwitchTable, 0x0010, small).error, BuildError::image_too_small);
  EXPECT_EQ(small, (std::array<std::uint8_t, 49>{}));
}

// A parse of each text through the built table and through the hand-laid one leaves the same
// memory, request, rows and areas included.
TEST(TableBuilderTest, ParsesThroughABuiltAndAHandLaidTableLeaveTheSameMemory) {
  // The outcomes are compared only with each other, so a text need not parse without error. Some
  // go beyond the table on purpose: the flat rows cover positions 1 to 4, which leaves nothing for
  // the fifth value in " a b c d e".
  const std::vector<std::pair<const Layout*, std::string>> cases = {
      {&kLayouts[0], " B: COUNT=-5 /NOQ one 'Two  ' three 1A2B"},
      {&kLayouts[0], " COU=99999"},
      {&kLayouts[0], " /Q /Q"},
      {&kLayouts[0], " a b c d e"},
      {&kLayouts[1], " G1=(7,G2=((A,B),XYZ),1F) TOP"},
      {&kLayouts[1], " G1=G2=A TOP"},
      {&kLayouts[1], " G1=(1,2,3)"},
      {&kLayouts[1], " G1=(7"},
  };
  for (const auto& [layout, text] : cases) {
    SCOPED_TRACE(text);
    Memory built, hand;
    for (Memory* m : {&built, &hand}) {
      m->fill(Far{kData, 0}, 0x10000, kPattern);
      m->write_bytes(Far{kTextSegment, kTextOffset}, text);
    }
    const TableBuild b = build_table(built, kData, *layout->description, layout->start);
    ASSERT_FALSE(b.failed());
    // The hand layout uses the same start, so b.request is valid for both memories.
    layout->by_hand(hand);
    Outcome outcomes[2];
    int k = 0;
    for (Memory* m : {&built, &hand}) {
      Parser parser(*m, kData);
      const ParseRequest r = parser.request_at(b.request);
      // The text fields are filled in after the layout is complete, because laying it out sets the
      // whole request.
      r.text_offset() = kTextOffset;
      r.text_segment() = kTextSegment;
      r.text_length() = static_cast<std::uint16_t>(text.size());
      outcomes[k++] = parser.parse_parameters(b.request);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    // This covers all of memory and not just the data segment, so a stray write by either parse is
    // caught wherever it lands.
    EXPECT_TRUE(built.bytes().size() == hand.bytes().size() &&
                std::equal(built.bytes().begin(), built.bytes().end(), hand.bytes().begin()));
  }
}

// One description that must be refused, with the error and the index of the row to blame, or
// NO_PARAM when the fault concerns the table as a whole. The params member of places is ignored,
// as the test overwrites it.
struct Refusal {
  const char* what;
  std::vector<Parameter> params;
  BuildError error;
  std::uint16_t param;
  TableDescription places = {};  // request, table and names places
};

TEST(TableBuilderTest, RefusesWhatTheFormatCannotHoldWithItsReason) {
  const Parameter string_row{.kind = ParamKind::positional, .first = 1, .length = 4};
  const Parameter group{.kind = ParamKind::positional_group, .first = 1, .members = 1};
  // Each group has one member, the row that follows it, so n copies in a row nest n deep around
  // the final string. With seven, the group at index 6 is the one refused.
  std::vector<Parameter> seven_deep(7, group);
  seven_deep.push_back(string_row);
  std::vector<Parameter> six_deep(6, group);
  six_deep.push_back(string_row);
  const std::string long_name(256, 'N');
  // The offsets assume a request at 0100h, hence rows from 0114h. For "area over the names" the
  // end word is at 012Ch and the record for K takes 012Eh to 0130h, so an area at 0130h hits its
  // last byte. "Header area of 4" is one byte short, as the header alone takes 4. In "nested
  // member past the table" the inner group would need a row 2, and the outer row 0 is blamed.
  const std::vector<Refusal> cases = {
      {"area past FFFFh",
       {{.kind = ParamKind::positional, .first = 1, .area_size = 0xFF00}},
       BuildError::past_segment_end,
       0},
      {"table past FFFFh",
       {string_row},
       BuildError::past_segment_end,
       TableBuild::NO_PARAM,
       {.table = Place::at(0xFFF0)}},
      {"1000 rows", std::vector<Parameter>(1000, string_row), BuildError::too_many_rows,
       TableBuild::NO_PARAM},
      {"names before the table",
       {string_row},
       BuildError::placed_backwards,
       TableBuild::NO_PARAM,
       {.names = Place::at(0x0100)}},
      {"area over the names",
       {{.kind = ParamKind::keyword, .name = "K", .area = Place::at(0x0130)}},
       BuildError::placed_backwards,
       0},
      {"alignment 3",
       {{.kind = ParamKind::positional, .first = 1, .area = Place::aligned(3)}},
       BuildError::bad_alignment,
       0},
      {"alignment 0",
       {string_row},
       BuildError::bad_alignment,
       TableBuild::NO_PARAM,
       {.table = Place::aligned(0)}},
      {"group without members",
       {{.kind = ParamKind::keyword_group, .name = "G"}, string_row},
       BuildError::group_without_members,
       0},
      {"members past the table",
       {string_row, {.kind = ParamKind::keyword_group, .name = "G", .members = 2}, string_row},
       BuildError::members_past_table,
       1},
      {"nested member past the table", {group, group}, BuildError::members_past_table, 0},
      {"seven deep", seven_deep, BuildError::groups_too_deep, 6},
      {"prefix second", {string_row, {.kind = ParamKind::prefix}}, BuildError::prefix_not_first, 1},
      {"position 0", {{.kind = ParamKind::positional}}, BuildError::bad_position, 0},
      {"position F0h",
       {{.kind = ParamKind::positional_group, .first = 0xF0, .members = 1}, string_row},
       BuildError::bad_position,
       0},
      {"no name", {{.kind = ParamKind::switch_name}}, BuildError::name_missing, 0},
      {"256 characters",
       {{.kind = ParamKind::keyword, .name = long_name}},
       BuildError::name_too_long,
       0},
      {"lower case",
       {{.kind = ParamKind::keyword, .name = "Msg"}},
       BuildError::name_not_upper_case,
       0},
      {"abbreviation",
       {{.kind = ParamKind::keyword, .name = "AB", .shortest = 3}},
       BuildError::abbreviation_too_long,
       0},
      {"positional name",
       {{.kind = ParamKind::positional, .first = 1, .name = "P"}},
       BuildError::unexpected_name,
       0},
      {"switch option",
       {{.kind = ParamKind::keyword, .name = "K", .options = OPT_SWITCH}},
       BuildError::kind_options,
       0},
      {"group option",
       {{.kind = ParamKind::positional, .first = 1, .options = OPT_GROUP}},
       BuildError::kind_options,
       0},
      {"quoted type",
       {{.kind = ParamKind::positional, .first = 1, .types = VT_QUOTED}},
       BuildError::unknown_types,
       0},
      {"group area",
       {{.kind = ParamKind::keyword_group, .name = "G", .members = 1, .area_size = 4}, string_row},
       BuildError::group_with_area,
       0},
      {"header area of 4",
       {{.kind = ParamKind::positional,
         .first = 1,
         .length = 1,
         .options = OPT_HEADER,
         .area_size = 4}},
       BuildError::area_too_small,
       0},
      {"preset",
       {{.kind = ParamKind::positional, .first = 1, .length = 2, .preset = "ABC"}},
       BuildError::preset_too_long,
       0},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The places are copied first and the rows set afterwards; the other way round, the copy would
    // discard the rows.
    TableDescription description = c.places;
    description.params = c.params;
    Memory m;
    m.fill(Far{kData, 0}, 0x10000, kPattern);
    const TableBuild b = build_table(m, kData, description, 0x0100);
    EXPECT_EQ(b.error, c.error);
    EXPECT_EQ(b.param, c.param);
    EXPECT_STREQ(b.reason(), build_error_reason(c.error));
    const auto data = segment_bytes(m, kData);
    // A refusal must come before the first write, so the entire segment still has to hold the
    // filler.
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t v) { return v == kPattern; }))
        << "a refused description wrote into memory";
  }
  // The limits themselves are accepted: six groups deep, a name of 255 characters, 999 rows and a
  // layout that ends at the last byte of the segment.
  const std::string name_255(255, 'N');
  // Each entry is one step inside a limit refused above. The 999 identical rows also show that
  // sharing position 1 is no ground for refusal.
  const std::vector<std::vector<Parameter>> accepted = {
      six_deep,
      {{.kind = ParamKind::keyword, .name = name_255}},
      std::vector<Parameter>(999, string_row),
  };
  for (const auto& params : accepted)
    EXPECT_FALSE(plan_table(TableDescription{.params = params}, 0x0100).failed());
  const Parameter last_byte[] = {
      {.kind = ParamKind::positional, .first = 1, .area = Place::at(0xFFFF)}};
  // The end is exclusive, so an area whose only byte is FFFFh gives 10000h, a value that does not
  // fit in 16 bits.
  EXPECT_EQ(plan_table(TableDescription{.params = last_byte}, 0x0100).end, 0x10000u);
}

TEST(TableBuilderTest, BuildsWithoutAllocating) {
  Memory m;
  // The scope opens after the Memory is constructed, so only what happens from the build onwards
  // is counted.
  attrbyte::testing::AllocationScope scope;
  const TableBuild b = build_table(m, kData, kNestedTable, 0);
  EXPECT_FALSE(b.failed());
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace attrbyte::parser
