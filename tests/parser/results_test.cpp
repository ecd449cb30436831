#include "parser/results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "parser/table_builder.hpp"
#include "support/allocation_counter.hpp"

namespace attrbyte::parser {
namespace {

constexpr std::uint16_t kData = 0x2000;
constexpr std::uint16_t kText = 0x0F00;  // past every layout below, in the data segment

constexpr Parameter kParams[] = {
    {.kind = ParamKind::prefix, .length = 8, .types = VT_STRING},  // 0
    {.kind = ParamKind::keyword,
     .name = "S",
     .length = 2,
     .types = VT_DECIMAL,
     .options = OPT_SIGNED},
    {.kind = ParamKind::keyword, .name = "U", .length = 2, .types = VT_DECIMAL},  // 2
    {.kind = ParamKind::keyword, .name = "H", .length = 2, .types = VT_HEX},      // 3
    {.kind = ParamKind::keyword,
     .name = "L",
     .length = 2,
     .types = VT_HEX,
     .options = OPT_LOW_BYTE_FIRST},
    {.kind = ParamKind::keyword,
     .name = "Z",
     .length = 6,
     .types = VT_STRING,
     .options = OPT_ZERO_PAD},
    {.kind = ParamKind::switch_name,
     .name = "Q",
     .length = 1,
     .options = OPT_KEEP_CONTENTS,
     .preset = "\x01"},
    {.kind = ParamKind::positional,  // 7: file names behind headers, each its own length
     .first = 1,
     .last = 9,
     .length = 12,
     .types = VT_STRING,
     .options = OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER,
     .area_size = 30},
    {.kind = ParamKind::keyword,
     .name = "R",
     .length = 3,
     .types = VT_STRING,
     .options = OPT_REPEATABLE,
     .area_size = 9},  // 8: fixed slots, no headers
    {.kind = ParamKind::keyword,
     .name = "W",
     .length = 9,
     .types = VT_HEX},  // 9: too wide a number
};
constexpr TableDescription kTable{.params = kParams};

class ResultsTest : public ::testing::Test {
 protected:
  ParseResult parse(const std::string& text) {
    built_ = build_table(memory_, kData, kTable, 0);
    EXPECT_FALSE(built_.failed());
    memory_.write_bytes(Far{kData, kText}, text);
    const ParseRequest r = request();
    r.text_offset() = kText;
    r.text_length() = static_cast<std::uint16_t>(text.size());
    (void)parser_.parse_parameters(built_.request);
    return parse_result(r);
  }
  ParamDescriptor row(std::size_t i) { return parser_.descriptor_at(built_.row(i)); }
  ParseRequest request() { return parser_.request_at(built_.request); }

  Memory memory_;
  Parser parser_{memory_, kData};
  TableBuild built_;
};

TEST_F(ResultsTest, ReadsTheRequestsResult) {
  EXPECT_EQ(parse(" a b"), (ParseResult{PR_OK, 0, 2}));
  const ParseResult failed = parse(" a /X");
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed, (ParseResult{PR_NO_MATCH, request().error_column(), 1}));
  EXPECT_NE(failed.error_column, 0);
}

TEST_F(ResultsTest, ReadsNumbersInTheRowsByteOrderAndSign) {
  ASSERT_FALSE(parse(" S=-300 U=65535 H=1F2E L=1F2E").failed());
  EXPECT_EQ(number_value(row(1)), -300);
  EXPECT_EQ(number_value(row(2)), 65535);
  EXPECT_EQ(number_value(row(3)), 0x1F2E);  // written order
  EXPECT_EQ(number_value(row(4)), 0x1F2E);  // stored 2Eh 1Fh
  // A short hexadecimal value left-aligned in its slot reads as the bytes say: 1Fh then 00h.
  ASSERT_FALSE(parse(" H=1F S=5").failed());
  EXPECT_EQ(number_value(row(3)), 0x1F00);
  EXPECT_EQ(number_value(row(1)), 5);
  // The switch's preset, never overwritten, and its value once given.
  EXPECT_EQ(number_value(row(6)), 1);
  EXPECT_FALSE(given(row(6)));
  ASSERT_FALSE(parse(" /NOQ").failed());
  EXPECT_EQ(number_value(row(6)), 0);
  EXPECT_TRUE(given(row(6)));
  ASSERT_FALSE(parse(" W=1").failed());
  EXPECT_EQ(number_value(row(9)), std::nullopt);  // 9 bytes: no number
}

TEST_F(ResultsTest, ReadsStringsWithoutTheirPadding) {
  ASSERT_FALSE(parse(" B: Z='a b ' R=xy R='' R=Q").failed());
  EXPECT_EQ(string_value(row(0))->view(), "B");  // blank padding
  const AreaText z = *string_value(row(5));
  EXPECT_EQ(z.view(), "a b ");  // zero padding only: the value's own blank stays
  EXPECT_TRUE(z.quoted());
  EXPECT_EQ(occurrences(row(8)), 3);
  EXPECT_EQ(string_value(row(8), 0)->view(), "XY");
  EXPECT_EQ(string_value(row(8), 1)->view(), "");  // an empty value: 00h fill
  EXPECT_EQ(string_value(row(8), 2)->view(), "Q");
  EXPECT_EQ(string_value(row(8), 3), std::nullopt);
  EXPECT_FALSE(string_value(row(0))->quoted());
}

TEST_F(ResultsTest, ListsTheValuesBehindTheirHeaders) {
  EXPECT_TRUE(ValueList(row(7)).empty());  // before any parse: the area is 0
  ASSERT_FALSE(parse(" one 'Two ' ,, three").failed());
  struct Seen {
    std::uint8_t occurrence, length, type;
    std::string text;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const StoredValue v : ValueList(row(7)))
    seen.push_back({v.occurrence, v.length, v.type, std::string(v.text(row(7)).view())});
  // Four headers and 3 + 4 + 0 + 5 bytes of slots: 28 of 30 bytes, then the end-of-list 0.
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 3, VT_STRING, "ONE"},
                                     {2, 4, VT_STRING | VT_QUOTED, "Two "},
                                     {3, 0, 0, ""},
                                     {4, 5, VT_STRING, "THREE"}}));
  EXPECT_EQ(value_at(row(7), 1)->occurrence, 2);
  EXPECT_EQ(value_at(row(7), 4), std::nullopt);
  // A full area: the list ends at the area's end, not at a stray byte behind it.
  ASSERT_FALSE(parse(" AAAAAAAAAAA BBBBBBBBBBB").failed());
  int count = 0;
  for (const StoredValue v : ValueList(row(7))) {
    EXPECT_EQ(v.length, 11);
    ++count;
  }
  EXPECT_EQ(count, 2);
}

TEST_F(ResultsTest, ReadsWithoutAllocating) {
  ASSERT_FALSE(parse(" B: S=-3 Z=ab one two R=x").failed());
  attrbyte::testing::AllocationScope scope;
  const ParseResult r = parse_result(request());
  std::int64_t sum = *number_value(row(1));
  for (const StoredValue v : ValueList(row(7)))
    sum += v.text(row(7)).view().size();
  sum += string_value(row(5))->view().size() + string_value(row(8))->view().size();
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(sum, -3 + 3 + 3 + 2 + 1);
  EXPECT_EQ(r.values_stored, 6);
}

}  // namespace
}  // namespace attrbyte::parser
