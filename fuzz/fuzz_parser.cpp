// The parser on a fuzzed table and a fuzzed text, with continuation calls.
//
// Input: the number of rows (0 to 7), the request's control and max_values (and in bit 0 of the
// control byte the way the table is made), where the text is split into a first and a continuation
// text, 24 bytes for each row, keyword names, then the text. The rows' bytes are either copied into
// the table as they are, or read as a description that the table builder lays out; a description
// it refuses must leave the memory untouched and carry a reason. After every call the harness
// checks that the text is unchanged, that no byte outside the request, the rows' fields and the
// rows' output areas changed, and that the result is one of the codes of the result table; then it
// reads every row's values back through the result readers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parser/parser.hpp"
#include "parser/results.hpp"
#include "parser/table_builder.hpp"

namespace {

using namespace attrbyte;
using namespace attrbyte::parser;

constexpr std::uint16_t kData = 0x2000;
constexpr std::uint16_t kRequest = 0x0000;
constexpr std::uint16_t kTable = 0x0100;
constexpr std::uint16_t kNames = 0x0400;
constexpr std::uint16_t kTextSegment = 0x4000;
constexpr std::uint16_t kTextOffset = 0x0081;

bool known_result(std::uint16_t code) {
  switch (code) {
    case PR_OK:
    case PR_CONTINUE:
    case PR_SYNTAX:
    case PR_BAD_VALUE:
    case PR_NO_MATCH:
    case PR_NO_ROOM:
    case PR_BAD_GROUP:
    case PR_TABLE_TOO_LARGE:
    case PR_PARENTHESES: return true;
    default: return false;
  }
}

// A group row has no output area, unless the table makes it take a value anyway (a table the
// format does not allow): as a switch row, a switch is stored before the row is looked at as a
// group; as the first row with the prefix position, it takes the leading prefix. Either value goes
// into [output, output_end] like any row's.
bool has_area(const ParamDescriptor& d, std::size_t index) {
  return (d.options() & OPT_GROUP) == 0 || (d.options() & OPT_SWITCH) != 0 ||
         (index == 0 && d.first_position() == PREFIX_POSITION);
}

// The area a row names, as the table preparation computes it.
std::pair<std::uint16_t, std::uint32_t> area_of(const ParamDescriptor& d) {
  const std::uint16_t output = d.output();
  const std::uint8_t length = d.field_length() == 0 ? 1 : d.field_length();
  const std::uint16_t end =
      d.output_end() != 0 ? std::uint16_t{d.output_end()}
                          : static_cast<std::uint16_t>(output + length - 1 +
                                                       ((d.options() & OPT_HEADER) != 0 ? 4 : 0));
  return {output, end >= output ? end - output + 1u : 1u};
}

ParamDescriptor row_at(Memory& m, std::size_t r) {
  return ParamDescriptor(
      m, Far{kData, static_cast<std::uint16_t>(kTable + r * ParamDescriptor::size)});
}

void check_writes(Memory& m, const std::vector<std::uint8_t>& before, std::size_t rows) {
  // `before` is the data segment as it was before the call.
  // The request, each row's fields and each row's area, as offsets and lengths.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> ranges = {{kRequest, ParseRequest::size}};
  for (std::size_t r = 0; r < rows; ++r) {
    const ParamDescriptor d = row_at(m, r);
    ranges.emplace_back(d.address().offset, 18);
    if (has_area(d, r)) ranges.push_back(area_of(d));
  }
  auto allowed = [&](std::uint16_t a) {
    for (const auto& [first, count] : ranges)
      if (static_cast<std::uint16_t>(a - first) < count) return true;
    return false;
  };
  // The parser addresses the caller's records only through the data segment, so nothing outside
  // it can change; the text's segment is checked separately. Equal blocks are skipped whole.
  const auto now = m.bytes().subspan(Far{kData, 0}.linear(), 0x10000);
  constexpr std::uint32_t kBlock = 256;
  for (std::uint32_t block = 0; block < 0x10000; block += kBlock) {
    if (std::memcmp(now.data() + block, before.data() + block, kBlock) == 0) continue;
    for (std::uint32_t a = block; a < block + kBlock; ++a) {
      if (now[a] == before[a] || allowed(static_cast<std::uint16_t>(a))) continue;
      std::fprintf(stderr, "written outside the caller's records: offset %04X, %02X to %02X\n",
                   static_cast<unsigned>(a), before[a], now[a]);
      for (const auto& [first, count] : ranges)
        std::fprintf(stderr, "  allowed: %04X, %u bytes\n", first, static_cast<unsigned>(count));
      std::abort();
    }
  }
}

// A row's 24 fuzzed bytes read as a description; its name is cut from the 16 name bytes.
Parameter described(const std::uint8_t* b, std::span<const char> names) {
  Parameter p;
  p.kind = static_cast<ParamKind>(b[0] % 6);
  p.first = b[1];
  p.last = b[2];
  p.shortest = b[3] % 4;
  p.length = b[4];
  p.types = b[5];
  p.options = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  p.members = b[8] % 4;
  p.area_size = (b[9] & 0x80) != 0 ? static_cast<std::uint16_t>(b[10] | (b[11] << 8)) : 0;
  if ((b[12] & 0x80) != 0)
    p.area = Place::at(static_cast<std::uint16_t>(b[13] | (b[14] << 8)));
  else
    p.area = Place::aligned(static_cast<std::uint16_t>(1u << (b[12] % 5)));
  const std::size_t from = b[15] % names.size(), count = b[16] % 6;
  p.name = std::string_view(names.data() + from, std::min(count, names.size() - from));
  p.preset = std::string_view(names.data(), b[17] % 3);
  return p;
}

// Reads every row's values through the result readers: each value listed behind a header lies
// inside the row's area, and the list ends.
void read_back(Memory& m, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    const ParamDescriptor d = row_at(m, r);
    const auto [output, count] = area_of(d);
    std::uint32_t listed = 0;
    for (const StoredValue v : ValueList(d)) {
      const std::uint32_t first = static_cast<std::uint16_t>(v.bytes.offset - output);
      if (first < ValueHeader::size || first + v.length > count) std::abort();
      if (v.text(d).view().size() > v.length) std::abort();
      if (++listed > count / ValueHeader::size) std::abort();
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
      const auto value = value_at(d, i);
      if (value &&
          static_cast<std::uint16_t>(value->bytes.offset - output) + value->length > 0x10000)
        std::abort();
      if (const auto text = string_value(d, i); text && text->view().size() > value->length)
        std::abort();
    }
    (void)number_value(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t rows = input[0] % 8;
  const std::uint16_t control = static_cast<std::uint16_t>((input[1] & 0xC0) << 8);
  const std::uint8_t max_values = input[2] % 4 == 0 ? input[2] / 4 : 0;
  std::size_t at = 4;
  if (size < at + rows * ParamDescriptor::size + 16) return 0;

  static Memory memory;
  memory.fill(Far{kData, 0}, 0x10000, 0xC7);
  memory.fill(Far{kTextSegment, 0}, 0x10000, 0xC7);
  memory.fill(Far{kData, kRequest}, ParseRequest::size, 0);
  const std::uint8_t* row_bytes = input + at;
  at += rows * ParamDescriptor::size;
  const std::span<const std::uint8_t> name_bytes(input + at, 16);
  at += 16;
  if ((input[1] & 0x01) != 0) {
    // Laid out by the builder, request first and table right behind it: the harness below finds
    // the rows at kTable.
    const std::span<const char> names(reinterpret_cast<const char*>(name_bytes.data()), 16);
    Parameter params[7];
    for (std::size_t r = 0; r < rows; ++r)
      params[r] = described(row_bytes + r * ParamDescriptor::size, names);
    const TableDescription description{.params = std::span<const Parameter>(params, rows),
                                       .request = Place::at(kRequest),
                                       .table = Place::at(kTable)};
    const auto untouched = memory.bytes().subspan(Far{kData, 0}.linear(), 0x10000);
    const std::vector<std::uint8_t> before(untouched.begin(), untouched.end());
    const TableBuild built = build_table(memory, kData, description, kRequest);
    if (built.failed()) {
      if (built.reason() == nullptr || built.error == BuildError::none) std::abort();
      const auto now = memory.bytes().subspan(Far{kData, 0}.linear(), 0x10000);
      if (!std::equal(now.begin(), now.end(), before.begin())) std::abort();
      return 0;
    }
    if (built.request != kRequest || built.table != kTable) std::abort();
  } else {
    for (std::size_t r = 0; r < rows; ++r) {
      memory.write_bytes(Far{kData, static_cast<std::uint16_t>(kTable + r * ParamDescriptor::size)},
                         std::span<const std::uint8_t>(row_bytes + r * ParamDescriptor::size,
                                                       ParamDescriptor::size));
    }
    memory.set_word(Far{kData, static_cast<std::uint16_t>(kTable + rows * ParamDescriptor::size)},
                    TABLE_END);
    memory.write_bytes(Far{kData, kNames}, name_bytes);
  }
  // A caller whose output areas cover its own request or table is outside the contract: the
  // pre-fill would rewrite the rows being prepared.
  const std::uint32_t table_end = kTable + (rows + 1) * ParamDescriptor::size;
  for (std::size_t r = 0; r < rows; ++r) {
    const ParamDescriptor d = row_at(memory, r);
    if (!has_area(d, r)) continue;
    const auto [output, count] = area_of(d);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint16_t a = static_cast<std::uint16_t>(output + i);
      if (a < kRequest + ParseRequest::size || (a >= kTable && a < table_end)) return 0;
    }
  }

  const std::vector<std::uint8_t> text(input + at, input + size);
  const std::size_t split = std::min<std::size_t>(input[3], text.size());
  std::vector<std::uint8_t> first(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<std::uint8_t> rest(text.begin() + static_cast<std::ptrdiff_t>(split), text.end());
  if (rest.empty()) first = text;

  const ParseRequest request(memory, Far{kData, kRequest});
  request.table() = kTable;
  request.text_offset() = kTextOffset;
  request.text_segment() = kTextSegment;
  request.text_length() = static_cast<std::uint16_t>(first.size());
  request.control() = control;
  request.max_values() = max_values;
  memory.write_bytes(Far{kTextSegment, kTextOffset}, first);

  // A parser of its own for each input: a parse left interrupted by "++" in an earlier input would
  // otherwise be resumed over this input's table, which the continuation protocol forbids.
  Parser parser_for_input(memory, kData);
  Parser* parser = &parser_for_input;
  std::vector<std::uint8_t> buffer = first;
  for (int call = 0; call < 4; ++call) {
    const auto data = memory.bytes().subspan(Far{kData, 0}.linear(), 0x10000);
    const std::vector<std::uint8_t> before(data.begin(), data.end());
    const Outcome outcome = parser->parse_parameters(kRequest);
    if (!known_result(outcome.code) || request.result() != outcome.code) std::abort();
    if (outcome.failed() != (outcome.code != PR_OK)) std::abort();
    for (std::size_t i = 0; i < buffer.size(); ++i)
      if (memory.byte(Far{kTextSegment, static_cast<std::uint16_t>(kTextOffset + i)}) != buffer[i])
        std::abort();  // the text was changed
    check_writes(memory, before, rows);
    read_back(memory, rows);
    if (outcome.code != PR_CONTINUE) break;
    if ((request.control() & CTL_CONTINUE) == 0) std::abort();
    // The continuation text, written over the first in the same buffer.
    for (std::size_t i = 0; i < buffer.size(); ++i)
      buffer[i] = i < rest.size() ? rest[i] : ' ';
    memory.write_bytes(Far{kTextSegment, kTextOffset}, buffer);
    rest.erase(rest.begin(),
               rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), buffer.size())));
  }
  return 0;
}
