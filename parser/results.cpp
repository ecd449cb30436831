/*
 * Reads back what a parse left in the request and in a row's output area, and writes nothing
 * there. Values are found by index: with headers by walking the list from the first one, otherwise
 * by computing the slot's place from the row. A StoredValue holds only place, length and type; its
 * bytes are fetched when text or number is called, so it must be given the row it came from, whose
 * options decide how they are read. An absent value passes through string_value and number_value
 * as nullopt.
 */
#include "parser/results.hpp"

namespace attrbyte::parser {

namespace {

constexpr std::uint8_t BLANK = 0x20;

std::uint8_t slot_length(const ParamDescriptor& row) {
  return row.field_length() == 0 ? std::uint8_t{1} : std::uint8_t{row.field_length()};
}

// The area's last byte, as the parser computes it when the row still holds 0.
std::uint32_t area_last(const ParamDescriptor& row) {
  if (row.output_end() != 0) return row.output_end();
  // Room for one value: output 0100h, field_length 8 and OPT_HEADER give 010Bh.
  return static_cast<std::uint16_t>(row.output() + slot_length(row) - 1 +
                                    ((row.options() & OPT_HEADER) != 0 ? 4 : 0));
}

}  // namespace

ParseResult parse_result(const ParseRequest& request) {
  // PR_CONTINUE differs from PR_OK too, so it also carries its column.
  const std::uint16_t result = request.result();
  return ParseResult{result,
                     result != PR_OK ? std::uint16_t{request.error_column()} : std::uint16_t{0},
                     request.values_stored()};
}

AreaText StoredValue::text(const ParamDescriptor& row) const {
  AreaText t;
  std::uint8_t size = length;
  const Memory& m = row.memory();
  const bool zero_pad = (row.options() & OPT_ZERO_PAD) != 0;
  // A header's length of a variable slot is the value's own: there is no padding.
  const bool exact = (row.options() & (OPT_HEADER | OPT_VARIABLE)) == (OPT_HEADER | OPT_VARIABLE);
  // Trailing 00h is dropped in either padding mode, a blank only without OPT_ZERO_PAD: 41h 20h 00h
  // gives "A", or "A " with that option.
  while (size > 0 && !exact) {
    const std::uint8_t c = m.byte(bytes + static_cast<std::uint16_t>(size - 1));
    if (c != 0 && (zero_pad || c != BLANK)) break;
    --size;
  }
  for (std::uint8_t i = 0; i < size; ++i)
    t.chars_[i] = static_cast<char>(m.byte(bytes + i));
  t.size_ = size;
  t.quoted_ = (type & VT_QUOTED) != 0;
  return t;
}

std::optional<std::int64_t> StoredValue::number(const ParamDescriptor& row) const {
  if (length < 1 || length > 8) return std::nullopt;
  const std::uint16_t options = row.options();
  const std::uint8_t kind = type & static_cast<std::uint8_t>(~VT_QUOTED);
  bool written_order = kind == VT_HEX;
  // Type 0 tells no byte order, so the row decides: first byte highest only if it accepts
  // hexadecimal but not decimal.
  if (kind == 0) {
    const std::uint8_t accepted = row.accepted_types();
    written_order = (accepted & VT_HEX) != 0 && (accepted & VT_DECIMAL) == 0;
  }
  if ((options & OPT_LOW_BYTE_FIRST) != 0) written_order = false;
  const Memory& m = row.memory();
  std::uint64_t bits = 0;
  // Highest byte first: 34h 12h gives 1234h when stored low byte first, 3412h in written order.
  for (std::uint8_t i = 0; i < length; ++i) {
    const std::uint8_t b =
        m.byte(bytes + (written_order ? i : static_cast<std::uint8_t>(length - 1 - i)));
    bits = (bits << 8) | b;
  }
  // Extends the sign: the single byte FEh becomes -2. Eight bytes already fill the result, and a
  // shift by 64 would be undefined.
  if ((options & OPT_SIGNED) != 0 && length < 8 && (bits >> (8 * length - 1)) != 0)
    bits |= ~std::uint64_t{0} << (8 * length);
  return static_cast<std::int64_t>(bits);
}

ValueList::iterator::iterator(const ParamDescriptor& row, std::uint32_t at, std::uint32_t last)
    : row_(row), at_(at), last_(last) {
  // An area whose first header fails the test is at its end from the start.
  settle();
}

void ValueList::iterator::settle() {
  constexpr std::uint32_t none = 0x20000;  // past any area: the end
  // Stepping cannot reach this mark by itself: last_ is at most FFFFh, so at_ gets no further than
  // 10000h.
  if (at_ == none) return;
  const Memory& m = row_.memory();
  const Far header = Far{row_.address().segment, static_cast<std::uint16_t>(at_)};
  // A header must lie wholly inside the area, its slot too, and be listed (occurrence not 0).
  if (at_ + ValueHeader::size - 1 > last_ || m.byte(header) == 0 ||
      at_ + ValueHeader::size + m.byte(header + 1) - 1 > last_)
    at_ = none;
}

StoredValue ValueList::iterator::operator*() const {
  const ValueHeader h(row_.memory(), Far{row_.address().segment, static_cast<std::uint16_t>(at_)});
  return StoredValue{h.occurrence(), h.length(), h.type(), h.address() + ValueHeader::size};
}

ValueList::iterator& ValueList::iterator::operator++() {
  const std::uint8_t length =
      row_.memory().byte(Far{row_.address().segment, static_cast<std::uint16_t>(at_ + 1)});
  // Even a slot of length 0 moves on by its header's 4 bytes, so the walk ends.
  at_ += ValueHeader::size + length;
  settle();
  return *this;
}

ValueList::ValueList(const ParamDescriptor& row) : row_(row) {}

ValueList::iterator ValueList::begin() const {
  if ((row_.options() & OPT_HEADER) == 0) return end();
  return iterator(row_, row_.output(), area_last(row_));
}

ValueList::iterator ValueList::end() const {
  return iterator(row_, 0x20000, 0);
}

std::optional<StoredValue> value_at(const ParamDescriptor& row, std::uint8_t index) {
  const std::uint16_t options = row.options();
  if ((options & OPT_HEADER) != 0) {
    for (const StoredValue v : ValueList(row))
      if (index-- == 0) return v;
    return std::nullopt;
  }
  const Far output{row.address().segment, row.output()};
  if ((options & OPT_VARIABLE) != 0) {
    // Without headers nothing marks where a second variable value would begin.
    if (index != 0) return std::nullopt;
    const std::uint8_t used =
        row.occurrences() != 0 ? std::uint8_t{row.bytes_used()} : slot_length(row);
    return StoredValue{1, used, row.first_type(), output};
  }
  // Index 0 is answered even with no occurrence, giving what the area holds.
  if (index != 0 && index >= row.occurrences()) return std::nullopt;
  const std::uint8_t length = slot_length(row);
  const std::uint32_t skipped = index * std::uint32_t{length};  // the slots before this one
  // The whole slot must fit: index 2 of 8-byte slots at 0100h covers 0110h to 0117h.
  if (output.offset + skipped + length - 1 > area_last(row)) return std::nullopt;
  return StoredValue{static_cast<std::uint8_t>(index + 1), length, row.first_type(),
                     output + static_cast<std::uint16_t>(skipped)};
}

std::optional<AreaText> string_value(const ParamDescriptor& row, std::uint8_t index) {
  const std::optional<StoredValue> v = value_at(row, index);
  if (!v) return std::nullopt;
  return v->text(row);
}

std::optional<std::int64_t> number_value(const ParamDescriptor& row, std::uint8_t index) {
  const std::optional<StoredValue> v = value_at(row, index);
  if (!v) return std::nullopt;
  return v->number(row);
}

}  // namespace attrbyte::parser
