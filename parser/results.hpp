// Typed readers of what a parse left in a row's output area and in the request.
//
// A row's values are read in slots, as the store laid them out:
//  - under OPT_HEADER, the list of ValueHeaders from `output`, each followed by its slot of the
//    header's length; the list ends at an occurrence number of 0 or where no further header fits
//    before `output_end`;
//  - otherwise, fixed slots of `field_length` bytes from `output`, one per occurrence; slot 0 is
//    always readable, so that a default kept under OPT_KEEP_CONTENTS reads as well. Under
//    OPT_VARIABLE without headers nothing separates the values: slot 0 is then the `bytes_used`
//    bytes of all of them (the whole field when nothing was given).
// `output_end` is taken as the parser computes it when the row still holds 0 (a table that has not
// been parsed yet). Nothing here allocates; texts are copied into a fixed buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "parser/records.hpp"

namespace attrbyte::parser {

// The request's out fields after a parse.
struct ParseResult {
  std::uint16_t result = PR_OK;
  std::uint16_t error_column = 0;  // 0 when the parse succeeded
  std::uint8_t values_stored = 0;

  bool failed() const { return result != PR_OK; }
  friend bool operator==(const ParseResult&, const ParseResult&) = default;
};
ParseResult parse_result(const ParseRequest& request);

inline bool given(const ParamDescriptor& row) {
  return (row.given() & GIVEN_VALUE) != 0;
}
inline std::uint8_t occurrences(const ParamDescriptor& row) {
  return row.occurrences();
}

// A string as stored, without its padding: under OPT_ZERO_PAD trailing 00h bytes are removed,
// otherwise trailing blanks and 00h bytes (an empty value fills its slot with 00h). A quoted value
// with trailing blanks of its own loses them too, unless it lies in a slot of its exact length
// (OPT_VARIABLE under OPT_HEADER).
class AreaText {
 public:
  std::string_view view() const { return {chars_.data(), size_}; }
  bool quoted() const { return quoted_; }
  friend bool operator==(const AreaText& a, std::string_view b) { return a.view() == b; }

 private:
  friend struct StoredValue;
  std::array<char, 255> chars_{};
  std::uint8_t size_ = 0;
  bool quoted_ = false;
};

// One value slot of a row's area.
struct StoredValue {
  std::uint8_t occurrence = 0;  // 1 for the first; from the header, or the slot's index + 1
  std::uint8_t length = 0;      // bytes of the slot
  std::uint8_t type = 0;        // VT_ type, VT_QUOTED added; 0 for an empty value
  Far bytes;                    // the slot's first byte

  // The slot as a string, its padding removed as AreaText says.
  AreaText text(const ParamDescriptor& row) const;
  // The slot as a number of its length (1 to 8 bytes; nothing for another length). Decimal values
  // and rows with OPT_LOW_BYTE_FIRST are least significant byte first; hexadecimal values are in
  // their written order, most significant byte first, so a short one left-aligned in a longer slot
  // reads as if followed by zero digits. A value of unknown type (a slot no parse wrote) takes the
  // order of a hexadecimal value when the row accepts hexadecimal and not decimal. Under OPT_SIGNED
  // the number is sign-extended from the slot's top bit; an unsigned 8-byte number comes back as
  // its bit pattern.
  std::optional<std::int64_t> number(const ParamDescriptor& row) const;
};

// The values behind the ValueHeaders of an OPT_HEADER row, for a range-for.
class ValueList {
 public:
  class iterator {
   public:
    StoredValue operator*() const;
    iterator& operator++();
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class ValueList;
    iterator(const ParamDescriptor& row, std::uint32_t at, std::uint32_t last);
    void settle();  // moves to the end when no further value is listed at `at`
    ParamDescriptor row_;
    std::uint32_t at_;
    std::uint32_t last_;  // the area's last byte
  };

  explicit ValueList(const ParamDescriptor& row);
  iterator begin() const;
  iterator end() const;
  bool empty() const { return begin() == end(); }

 private:
  ParamDescriptor row_;
};

// Slot `index` of the row, when there is one (see the top of this file).
std::optional<StoredValue> value_at(const ParamDescriptor& row, std::uint8_t index = 0);

// Slot `index` as a string, or as a number (nothing when there is no such slot).
std::optional<AreaText> string_value(const ParamDescriptor& row, std::uint8_t index = 0);
std::optional<std::int64_t> number_value(const ParamDescriptor& row, std::uint8_t index = 0);

}  // namespace attrbyte::parser
