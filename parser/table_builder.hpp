// The table builder: a caller describes its parameters in C++ and the builder lays out, in the
// caller's data segment, the bytes the caller would otherwise write by hand: the ParseRequest, the
// ParamDescriptor rows with the FFFFh end, the KeywordName records and the output areas, with every
// offset, `output` and `output_end` computed.
//
//   constexpr Parameter params[] = {
//       {.kind = ParamKind::positional, .first = 1, .length = 63, .types = VT_STRING},
//       {.kind = ParamKind::switch_name, .name = "MSG", .shortest = 1, .length = 1},
//   };
//   constexpr TableDescription description{.params = params};
//   const TableBuild built = build_table(memory, data_segment, description, 0x0100);
//   if (built.failed()) ... built.reason() ...
//   parser.parse_parameters(built.request);
//
// The layout, fixed for a description so that its bytes are the same from build to build. The
// records are placed one after another from the start offset, in this order:
//
//   1. the ParseRequest (20 bytes), at the place `request` asks for;
//   2. the rows, 24 bytes each in description order, then the word FFFFh, at the place `table`
//      asks for;
//   3. the KeywordName records of the named rows, in row order and packed (2 + name length bytes
//      each), the first at the place `names` asks for;
//   4. the output areas of the rows that have one (every kind but a group), in row order, each at
//      the place its `area` asks for.
//
// A place is either the next free offset rounded up to a power-of-two alignment (the default:
// alignment 1, right behind the record before) or a fixed offset, which must not lie before the
// end of the record placed before it: records never overlap and never go backwards. The builder
// writes every byte from the start offset to the end of the last record, the bytes between records
// as 00h, an area as its `preset` followed by 00h. A row's `output_end` is written only when the
// description gives the area's size (`area_size`); otherwise it is 0 and the parser computes the
// area as `field_length` bytes, 4 more under OPT_HEADER, which is also the room the builder
// reserves. A group row's `output` is the last row of its span: its `members` direct members follow
// it, a member group's own members inside the span.
//
// A description the format cannot hold is refused, with nothing written: see BuildError. Every
// routine here is constexpr except build_table, which writes into machine memory; emit_table gives
// the same bytes at compile time. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "machine/memory.hpp"
#include "parser/records.hpp"

namespace attrbyte::parser {

// Where a record goes: behind the record before, rounded up to `align` (a power of two), or at a
// fixed offset.
struct Place {
  std::uint16_t offset = 0;  // with `fixed`
  std::uint16_t align = 1;
  bool fixed = false;

  static constexpr Place at(std::uint16_t offset) { return Place{offset, 1, true}; }
  static constexpr Place aligned(std::uint16_t align) { return Place{0, align, false}; }
};

enum class ParamKind : std::uint8_t {
  positional,        // takes the positional ordinals first..last
  keyword,           // NAME=value
  switch_name,       // /NAME (1) or /NONAME (0); OPT_SWITCH is added
  prefix,            // the leading prefix "X:"; only as the first row (first_position F0h)
  keyword_group,     // NAME=(...); OPT_GROUP is added
  positional_group,  // (...) at ordinals first..last; OPT_GROUP is added
};

// One parameter: one row, its name and its output area.
struct Parameter {
  ParamKind kind = ParamKind::positional;
  std::uint8_t first = 0;  // positional kinds: first_position, 1 to EFh
  std::uint8_t last = 0;   // last_position as written; the parser raises it to `first` when lower
  std::string_view name = {};   // named kinds: upper case, 1 to 255 characters
  std::uint8_t shortest = 0;    // shortest abbreviation; 0: the full name only
  std::uint8_t length = 0;      // field_length; 0 is taken as 1
  std::uint8_t types = 0;       // VT_STRING, VT_DECIMAL, VT_HEX; none: the parser takes VT_STRING
  std::uint16_t options = 0;    // OPT_ bits but OPT_SWITCH and OPT_GROUP, which come from the kind
  std::uint16_t members = 0;    // groups: direct members, the rows right after this one
  std::uint16_t area_size = 0;  // bytes of the area, output_end written; 0: computed, output_end 0
  Place area = {};              // where the area goes
  std::string_view preset =
      {};  // the area's bytes before any parse (a default under keep-contents)
};

struct TableDescription {
  std::span<const Parameter> params = {};
  Place request = {};
  Place table = {};
  Place names = {};
  // The request's fields as laid out; a caller usually sets the text's just before each parse.
  std::uint16_t text_offset = 0;
  std::uint16_t text_segment = 0;  // 0, 1 or 2: the caller's data segment
  std::uint16_t text_length = 0;
  std::uint16_t control = 0;
  std::uint8_t max_values = 0;
};

// Why a description was refused.
enum class BuildError : std::uint8_t {
  none,
  past_segment_end,       // a record would pass offset FFFFh
  too_many_rows,          // more than MAX_TABLE_ROWS rows
  placed_backwards,       // a fixed place lies before the end of the record placed before it
  bad_alignment,          // an alignment that is not a power of two
  group_without_members,  // a group with 0 members
  members_past_table,     // a group's members run past the last row
  groups_too_deep,        // a group nested inside 6 others: the parser refuses a seventh level
  prefix_not_first,       // a prefix row anywhere but first
  bad_position,           // a positional first ordinal outside 1 to EFh
  name_missing,           // a named kind without a name
  name_too_long,          // a name over 255 characters
  name_not_upper_case,    // a lower-case letter: tokens are upper-cased, so it would never match
  abbreviation_too_long,  // a shortest abbreviation longer than the name
  unexpected_name,        // a name on a positional or prefix row
  kind_options,           // OPT_SWITCH or OPT_GROUP given as an option
  unknown_types,          // type bits other than VT_STRING, VT_DECIMAL and VT_HEX
  group_with_area,        // an area size, preset or fixed area on a group, which has no area
  area_too_small,         // an area that cannot hold one value (and its header)
  preset_too_long,        // a preset longer than the area
  image_too_small,        // emit_table: the image is shorter than the layout
};

// A sentence on the refusal, for a caller to show.
constexpr const char* build_error_reason(BuildError error) {
  switch (error) {
    case BuildError::none: return "built";
    case BuildError::past_segment_end: return "the layout passes the end of the data segment";
    case BuildError::too_many_rows: return "a table holds at most 999 rows";
    case BuildError::placed_backwards:
      return "a fixed place lies before the end of the record placed before it";
    case BuildError::bad_alignment: return "an alignment must be a power of two";
    case BuildError::group_without_members: return "a group needs at least one member";
    case BuildError::members_past_table: return "a group's members run past the end of the table";
    case BuildError::groups_too_deep: return "groups nest at most 6 deep";
    case BuildError::prefix_not_first: return "only the first row can take the leading prefix";
    case BuildError::bad_position: return "a first position must lie between 1 and EFh";
    case BuildError::name_missing: return "a keyword, switch or keyword group needs a name";
    case BuildError::name_too_long: return "a name holds at most 255 characters";
    case BuildError::name_not_upper_case:
      return "a name must be in upper case, as tokens are compared upper-cased";
    case BuildError::abbreviation_too_long:
      return "the shortest abbreviation is longer than the name";
    case BuildError::unexpected_name: return "a positional or prefix row takes no name";
    case BuildError::kind_options: return "OPT_SWITCH and OPT_GROUP come from the kind of the row";
    case BuildError::unknown_types: return "accepted types are VT_STRING, VT_DECIMAL and VT_HEX";
    case BuildError::group_with_area: return "a group row has no output area";
    case BuildError::area_too_small: return "the area cannot hold one value";
    case BuildError::preset_too_long: return "the preset is longer than the area";
    case BuildError::image_too_small: return "the image is shorter than the layout";
  }
  return "?";
}

// What the builder laid out, or why it refused. On a refusal `param` is the description's index
// of the offending parameter (NO_PARAM when the refusal is about the whole layout) and the offsets
// are not meaningful.
struct [[nodiscard]] TableBuild {
  static constexpr std::uint16_t NO_PARAM = 0xFFFF;

  BuildError error = BuildError::none;
  std::uint16_t param = NO_PARAM;
  std::uint16_t request = 0;  // the ParseRequest: the argument of parse_parameters
  std::uint16_t table = 0;    // the first row
  std::uint16_t names = 0;    // the first KeywordName (where it would be when there is none)
  std::uint16_t start = 0;    // the first byte written
  std::uint32_t end = 0;      // one past the last byte written (10000h at most)

  constexpr bool failed() const { return error != BuildError::none; }
  constexpr const char* reason() const { return build_error_reason(error); }
  constexpr std::uint16_t row(std::size_t index) const {
    return static_cast<std::uint16_t>(table + index * ParamDescriptor::size);
  }
};

// Where one parameter's records lie.
struct ParamPlacement {
  std::uint16_t row = 0;
  std::uint16_t name = 0;    // 0 for a row without a name
  std::uint16_t output = 0;  // the area; for a group, the last row of its span
  std::uint16_t last = 0;    // the area's last byte as reserved (a group: its last row)
};

namespace detail {

constexpr bool is_named(ParamKind kind) {
  return kind == ParamKind::keyword || kind == ParamKind::switch_name ||
         kind == ParamKind::keyword_group;
}
constexpr bool is_group(ParamKind kind) {
  return kind == ParamKind::keyword_group || kind == ParamKind::positional_group;
}
constexpr std::uint16_t kind_options(ParamKind kind) {
  if (kind == ParamKind::switch_name) return OPT_SWITCH;
  return is_group(kind) ? OPT_GROUP : 0;
}
// The bytes the parser computes for an area whose output_end is 0.
constexpr std::uint32_t computed_area(const Parameter& p) {
  return (p.length == 0 ? 1u : p.length) + ((p.options & OPT_HEADER) != 0 ? 4u : 0u);
}
constexpr std::uint32_t area_bytes(const Parameter& p) {
  return p.area_size != 0 ? p.area_size : computed_area(p);
}

// The description's index of the last row of group `g`'s span; `error` on a span past the table.
constexpr std::size_t span_last(std::span<const Parameter> params, std::size_t g,
                                BuildError& error) {
  std::size_t i = g;
  std::uint32_t remaining = params[g].members;
  while (remaining > 0) {
    if (++i >= params.size()) {
      error = BuildError::members_past_table;
      return g;
    }
    --remaining;
    if (is_group(params[i].kind)) remaining += params[i].members;
  }
  return i;
}

// Each parameter's own checks.
constexpr BuildError check_param(const Parameter& p, std::size_t index) {
  if ((p.options & (OPT_SWITCH | OPT_GROUP)) != 0) return BuildError::kind_options;
  if ((p.types & ~(VT_STRING | VT_DECIMAL | VT_HEX)) != 0) return BuildError::unknown_types;
  if (p.kind == ParamKind::prefix && index != 0) return BuildError::prefix_not_first;
  if ((p.kind == ParamKind::positional || p.kind == ParamKind::positional_group) &&
      (p.first < 1 || p.first > 0xEF))
    return BuildError::bad_position;
  if (is_named(p.kind)) {
    if (p.name.empty()) return BuildError::name_missing;
    if (p.name.size() > 255) return BuildError::name_too_long;
    for (const char c : p.name)
      if (c >= 'a' && c <= 'z') return BuildError::name_not_upper_case;
    if (p.shortest > p.name.size()) return BuildError::abbreviation_too_long;
  } else if (!p.name.empty()) {
    return BuildError::unexpected_name;
  }
  if (is_group(p.kind)) {
    if (p.members == 0) return BuildError::group_without_members;
    if (p.area_size != 0 || !p.preset.empty() || p.area.fixed) return BuildError::group_with_area;
    return BuildError::none;
  }
  if (p.area_size != 0 && p.area_size < computed_area(p)) return BuildError::area_too_small;
  if (p.preset.size() > area_bytes(p)) return BuildError::preset_too_long;
  return BuildError::none;
}

// Every byte of the layout passes through one of these; a sink that writes nothing only plans.
struct NoSink {
  constexpr void put(std::uint16_t, std::uint8_t) const {}
};

template <typename Sink>
class Writer {
 public:
  constexpr explicit Writer(Sink& sink) : sink_(&sink) {}
  constexpr void byte(std::uint32_t at, std::uint8_t value) const {
    sink_->put(static_cast<std::uint16_t>(at), value);
  }
  constexpr void word(std::uint32_t at, std::uint16_t value) const {
    byte(at, static_cast<std::uint8_t>(value));
    byte(at + 1, static_cast<std::uint8_t>(value >> 8));
  }
  constexpr void zeros(std::uint32_t from, std::uint32_t to) const {
    for (std::uint32_t a = from; a < to; ++a)
      byte(a, 0);
  }

 private:
  Sink* sink_;
};

// Places a record of `size` bytes at `place` behind `cursor`; returns its offset and moves the
// cursor past it, or sets `error`.
constexpr std::uint32_t place_record(Place place, std::uint32_t& cursor, std::uint32_t size,
                                     BuildError& error) {
  std::uint32_t at = cursor;
  if (place.fixed) {
    if (place.offset < cursor) error = BuildError::placed_backwards;
    at = place.offset;
  } else {
    if (place.align == 0 || (place.align & (place.align - 1)) != 0)
      error = BuildError::bad_alignment;
    else
      at = (cursor + place.align - 1) & ~(std::uint32_t{place.align} - 1);
  }
  cursor = at + size;
  if (cursor > 0x10000) error = BuildError::past_segment_end;
  return at;
}

// The whole layout in one walk: checks, then (when `sink` writes) the bytes. When `want` names a
// parameter, its placement is copied to `found`.
template <typename Sink>
constexpr TableBuild lay_out(const TableDescription& description, std::uint16_t start, Sink& sink,
                             std::size_t want = SIZE_MAX, ParamPlacement* found = nullptr) {
  TableBuild b;
  b.start = start;
  const std::span<const Parameter> params = description.params;
  auto refuse = [&b](BuildError error, std::size_t index) {
    b.error = error;
    b.param = static_cast<std::uint16_t>(index);
    return b;
  };
  if (params.size() > MAX_TABLE_ROWS)
    return refuse(BuildError::too_many_rows, TableBuild::NO_PARAM);

  // Per row: its own checks, its span and its depth among the groups that hold it.
  std::size_t open[6] = {};  // the last rows of the open groups' spans, innermost last
  std::size_t depth = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const BuildError error = check_param(params[i], i);
    if (error != BuildError::none) return refuse(error, i);
    while (depth > 0 && open[depth - 1] < i)
      --depth;
    if (!is_group(params[i].kind)) continue;
    BuildError span_error = BuildError::none;
    const std::size_t last = span_last(params, i, span_error);
    if (span_error != BuildError::none) return refuse(span_error, i);
    if (depth == 6) return refuse(BuildError::groups_too_deep, i);
    open[depth++] = last;
  }

  // The offsets, in the order the header gives.
  BuildError error = BuildError::none;
  std::uint32_t cursor = start;
  b.request = static_cast<std::uint16_t>(
      place_record(description.request, cursor, ParseRequest::size, error));
  const std::uint32_t table_bytes = params.size() * ParamDescriptor::size + 2;
  b.table = static_cast<std::uint16_t>(place_record(description.table, cursor, table_bytes, error));
  if (error != BuildError::none) return refuse(error, TableBuild::NO_PARAM);
  std::uint32_t name_bytes = 0;
  for (const Parameter& p : params)
    if (is_named(p.kind)) name_bytes += 2 + static_cast<std::uint32_t>(p.name.size());
  b.names = static_cast<std::uint16_t>(place_record(description.names, cursor, name_bytes, error));
  if (error != BuildError::none) return refuse(error, TableBuild::NO_PARAM);
  // Only the areas' offsets here, to find the end; the bytes below.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (is_group(params[i].kind)) continue;
    (void)place_record(params[i].area, cursor, area_bytes(params[i]), error);
    if (error != BuildError::none) return refuse(error, i);
  }
  b.end = cursor;

  // The bytes: the gaps first, then each record over them.
  const Writer<Sink> w(sink);
  w.zeros(start, b.end);
  w.word(b.request + 0, b.table);
  w.word(b.request + 2, description.text_offset);
  w.word(b.request + 4, description.text_segment);
  w.word(b.request + 6, description.text_length);
  w.word(b.request + 8, description.control);
  w.byte(b.request + 10, description.max_values);
  w.word(b.table + table_bytes - 2, TABLE_END);

  std::uint32_t name_at = b.names;
  std::uint32_t area_cursor = b.names + name_bytes;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Parameter& p = params[i];
    const std::uint32_t row = b.row(i);
    ParamPlacement placed{static_cast<std::uint16_t>(row), 0, 0, 0};
    std::uint8_t first = 0;
    if (p.kind == ParamKind::prefix) first = PREFIX_POSITION;
    if (p.kind == ParamKind::positional || p.kind == ParamKind::positional_group) first = p.first;
    w.byte(row + 0, first);
    w.byte(row + 1, p.last);
    w.byte(row + 4, p.length);
    w.byte(row + 5, p.types);
    w.word(row + 6, static_cast<std::uint16_t>(p.options | kind_options(p.kind)));
    if (is_named(p.kind)) {
      placed.name = static_cast<std::uint16_t>(name_at);
      w.word(row + 8, placed.name);
      w.byte(name_at, static_cast<std::uint8_t>(p.name.size()));
      w.byte(name_at + 1, p.shortest);
      for (std::size_t k = 0; k < p.name.size(); ++k)
        w.byte(name_at + 2 + k, static_cast<std::uint8_t>(p.name[k]));
      name_at += 2 + static_cast<std::uint32_t>(p.name.size());
    }
    if (is_group(p.kind)) {
      BuildError unused = BuildError::none;
      placed.output = b.row(span_last(params, i, unused));
      placed.last = placed.output;
    } else {
      const std::uint32_t size = area_bytes(p);
      placed.output = static_cast<std::uint16_t>(place_record(p.area, area_cursor, size, error));
      placed.last = static_cast<std::uint16_t>(placed.output + size - 1);
      if (p.area_size != 0) w.word(row + 10, placed.last);
      for (std::size_t k = 0; k < p.preset.size(); ++k)
        w.byte(placed.output + k, static_cast<std::uint8_t>(p.preset[k]));
    }
    w.word(row + 2, placed.output);
    if (i == want && found != nullptr) *found = placed;
  }
  return b;
}

}  // namespace detail

// Checks the description and computes where everything goes, writing nothing.
constexpr TableBuild plan_table(const TableDescription& description, std::uint16_t start) {
  detail::NoSink sink;
  return detail::lay_out(description, start, sink);
}

// Where parameter `index` of the description lies; all 0 when the description is refused.
constexpr ParamPlacement locate(const TableDescription& description, std::uint16_t start,
                                std::size_t index) {
  detail::NoSink sink;
  ParamPlacement placed;
  if (detail::lay_out(description, start, sink, index, &placed).failed()) return ParamPlacement{};
  return placed;
}

// The layout's bytes into `image`, whose first byte stands for offset `start`: usable at compile
// time. Nothing is written when the description is refused or the image is shorter than the
// layout.
constexpr TableBuild emit_table(const TableDescription& description, std::uint16_t start,
                                std::span<std::uint8_t> image) {
  TableBuild planned = plan_table(description, start);
  if (planned.failed()) return planned;
  if (planned.end - start > image.size()) {
    planned.error = BuildError::image_too_small;
    return planned;
  }
  struct ImageSink {
    std::span<std::uint8_t> image;
    std::uint16_t start;
    constexpr void put(std::uint16_t at, std::uint8_t value) const {
      image[static_cast<std::uint16_t>(at - start)] = value;
    }
  } sink{image, start};
  return detail::lay_out(description, start, sink);
}

// The layout written into machine memory at data_segment:start. A refused description writes
// nothing.
TableBuild build_table(Memory& memory, std::uint16_t data_segment,
                       const TableDescription& description, std::uint16_t start);

}  // namespace attrbyte::parser
