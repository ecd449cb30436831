// A caller's data segment laid out in machine memory from a readable description, and one parse
// of a text against it.
//
//   Table t;
//   t.add({.first = 1, .area = "file", .length = 63, .types = VT_STRING, .options = OPT_ZERO_PAD});
//   int g = t.add({.name = "OPT", .options = OPT_GROUP});  ...members...  t.end_group(g);
//   load(t);
//   EXPECT_EQ(parse(" a.b /X"), (Result{PR_NO_MATCH, 5, 1}));
//   EXPECT_EQ(str("file"), "A.B");
//
// Every parse also proves that the parser wrote no byte outside the request, the rows' fields
// (bytes 0 to 17 of each row) and the rows' output areas: the data segment and the text's segment
// are filled with a pattern first, and every other byte of the memory must be as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace attrbyte::parser::testing {

inline constexpr std::uint16_t kDataSegment = 0x2000;
inline constexpr std::uint16_t kRequest = 0x0010;
inline constexpr std::uint16_t kTable = 0x0100;
inline constexpr std::uint16_t kNames = 0x6000;
inline constexpr std::uint16_t kAreas = 0x8000;
inline constexpr std::uint16_t kTextSegment = 0x5000;
inline constexpr std::uint16_t kTextOffset = 0x0081;  // as in a program segment prefix
inline constexpr std::uint8_t kPattern = 0xC7;

using Bytes = std::vector<std::uint8_t>;

struct RowDescription {
  std::uint8_t first = 0;  // first_position: 0 for a named row, PREFIX_POSITION for a prefix
  std::uint8_t last = 0;
  std::string name;  // keyword or switch name, for a named row
  std::uint8_t abbreviation = 0;
  std::string area;         // output area; shared by rows that name the same area
  std::uint8_t length = 0;  // field_length
  std::uint8_t types = 0;
  std::uint16_t options = 0;
  std::uint16_t area_size = 0;  // 0: field_length, plus 4 under OPT_HEADER
  bool explicit_end = false;    // write output_end instead of leaving it 0
};

class Table {
 public:
  int add(RowDescription row) {
    rows_.push_back(std::move(row));
    return static_cast<int>(rows_.size()) - 1;
  }
  // Ends the span of the group row `group` at the last row added so far.
  void end_group(int group) { group_ends_[group] = static_cast<int>(rows_.size()) - 1; }

  const std::vector<RowDescription>& rows() const { return rows_; }
  const std::map<int, int>& group_ends() const { return group_ends_; }
  // A group whose output is forced to another row (to test a wrong span).
  void force_group_output(int group, int row) { group_ends_[group] = row; }

 private:
  std::vector<RowDescription> rows_;
  std::map<int, int> group_ends_;
};

struct Result {
  std::uint16_t code;
  std::uint16_t error_column;  // 0 when the parse succeeded
  std::uint8_t values_stored;
  friend bool operator==(const Result&, const Result&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{code " << r.code << ", column " << r.error_column << ", values "
            << int{r.values_stored} << "}";
}

inline std::uint16_t row_offset(int index) {
  return static_cast<std::uint16_t>(kTable + index * ParamDescriptor::size);
}

// How a parse is called: the request's control bits, value limit and text address.
struct Call {
  std::uint16_t control = 0;
  std::uint8_t max_values = 0;
  std::uint16_t text_segment = kTextSegment;
  std::uint16_t text_offset = kTextOffset;
};

class ParseFixture : public ::testing::Test {
 protected:
  ParseFixture() : parser_(memory_, kDataSegment) {}

  // Lays the table, its names and its areas out in a freshly patterned memory.
  void load(const Table& table) {
    memory_.fill(Far{kDataSegment, 0}, 0x10000, kPattern);
    memory_.fill(Far{kTextSegment, 0}, 0x10000, kPattern);
    memory_.fill(Far{kDataSegment, kRequest}, ParseRequest::size, 0);
    areas_.clear();
    rows_ = static_cast<int>(table.rows().size());
    std::uint16_t name_at = kNames;
    std::uint16_t area_at = kAreas;
    for (int i = 0; i < rows_; ++i) {
      const RowDescription& described = table.rows()[i];
      const std::uint16_t at = row_offset(i);
      memory_.fill(Far{kDataSegment, at}, ParamDescriptor::size, 0);
      ParamDescriptor row = parser_.descriptor_at(at);
      row.first_position() = described.first;
      row.last_position() = described.last;
      row.field_length() = described.length;
      row.accepted_types() = described.types;
      row.options() = described.options;
      if (!described.name.empty()) {
        KeywordName name(memory_, Far{kDataSegment, name_at});
        name.full_length() = static_cast<std::uint8_t>(described.name.size());
        name.shortest_abbreviation() = described.abbreviation;
        memory_.write_bytes(Far{kDataSegment, static_cast<std::uint16_t>(name_at + 2)},
                            described.name);
        row.name() = name_at;
        name_at = static_cast<std::uint16_t>(name_at + 2 + described.name.size() + 2);
      }
      if ((described.options & OPT_GROUP) != 0) {
        const auto end = table.group_ends().find(i);
        row.output() = row_offset(end == table.group_ends().end() ? i : end->second);
        continue;
      }
      if (described.area.empty()) continue;
      auto found = areas_.find(described.area);
      if (found == areas_.end()) {
        const std::uint16_t size =
            described.area_size != 0
                ? described.area_size
                : static_cast<std::uint16_t>(std::max<int>(described.length, 1) +
                                             ((described.options & OPT_HEADER) ? 4 : 0));
        found = areas_.emplace(described.area, std::pair{area_at, size}).first;
        area_at = static_cast<std::uint16_t>(area_at + size + 16);
      }
      row.output() = found->second.first;
      if (described.explicit_end)
        row.output_end() =
            static_cast<std::uint16_t>(found->second.first + found->second.second - 1);
    }
    memory_.set_word(Far{kDataSegment, row_offset(rows_)}, TABLE_END);
  }

  // Sets an area's bytes before a parse, as a caller sets a default.
  void set(const std::string& area, const Bytes& bytes) {
    memory_.write_bytes(Far{kDataSegment, areas_.at(area).first}, bytes);
  }

  // A new parse of `text`.
  Result parse(const std::string& text, Call call = {}) {
    ParseRequest request = parser_.request_at(kRequest);
    request.table() = kTable;
    request.text_offset() = call.text_offset;
    request.text_segment() = call.text_segment;
    request.text_length() = static_cast<std::uint16_t>(text.size());
    request.control() = call.control;
    request.max_values() = call.max_values;
    const std::uint16_t segment = call.text_segment <= 2 ? kDataSegment : call.text_segment;
    memory_.write_bytes(Far{segment, call.text_offset}, text);
    return run();
  }

  // A continuation call: `text` is written over the first text in the same buffer.
  Result resume(const std::string& text) {
    EXPECT_NE(request().control() & CTL_CONTINUE, 0) << "the parser did not ask to continue";
    memory_.write_bytes(Far{kTextSegment, kTextOffset}, text);
    return run();
  }

  Result run() {
    const Bytes before(memory_.bytes().begin(), memory_.bytes().end());
    const Outcome outcome = parser_.parse_parameters(kRequest);
    expect_nothing_written_outside(before);
    const ParseRequest r = request();
    EXPECT_EQ(r.result(), outcome.code);
    EXPECT_EQ(outcome.failed(), outcome.code != PR_OK);
    return Result{outcome.code,
                  outcome.failed() ? std::uint16_t{r.error_column()} : std::uint16_t{0},
                  r.values_stored()};
  }

  Bytes bytes(const std::string& area) {
    const auto& [at, size] = areas_.at(area);
    return Bytes(memory_.bytes().begin() + Far{kDataSegment, at}.linear(),
                 memory_.bytes().begin() + Far{kDataSegment, at}.linear() + size);
  }
  // An area's text up to its padding (blanks or 00h).
  std::string str(const std::string& area) {
    const Bytes b = bytes(area);
    std::string s(b.begin(), b.end());
    s.erase(s.find_last_not_of(std::string(" \0", 2)) + 1);
    return s;
  }

  ParamDescriptor row(int index) { return parser_.descriptor_at(row_offset(index)); }
  ParseRequest request() { return parser_.request_at(kRequest); }
  ParseState& state() { return parser_.state(); }

  Memory memory_;
  Parser parser_;

 private:
  void expect_nothing_written_outside(const Bytes& before) {
    std::vector<bool> allowed(memory_size, false);
    auto allow = [&](std::uint16_t first, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i)
        allowed[(Far{kDataSegment, first} + static_cast<std::uint16_t>(i)).linear()] = true;
    };
    allow(kRequest, ParseRequest::size);
    for (int i = 0; i < rows_; ++i) {
      allow(row_offset(i), 18);  // the reserved bytes 18 to 23 are never touched
      ParamDescriptor d = row(i);
      if ((d.options() & OPT_GROUP) != 0) continue;
      const std::uint16_t output = d.output(), end = d.output_end();
      allow(output, end >= output ? end - output + 1u : 1u);
    }
    const auto after = memory_.bytes();
    int reported = 0;
    for (std::uint32_t a = 0; a < memory_size && reported < 5; ++a) {
      if (!allowed[a] && after[a] != before[a]) {
        ADD_FAILURE() << "byte written outside the caller's records at linear " << std::hex << a;
        ++reported;
      }
    }
  }

  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> areas_;  // offset, size
  int rows_ = 0;
};

}  // namespace attrbyte::parser::testing
