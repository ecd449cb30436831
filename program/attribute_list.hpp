// Attributes as data: the list that --save writes and --restore reads, the --only filter, and the
// bits as letters (--format=letters, JSON's "letters").
//
// The list is text. Its first line is LIST_HEADER, whose last word is the version of the form.
// Each line after it is one entry: its byte as two hexadecimal digits, one blank, and its name
// relative to the tree saved, the components joined by "/" whatever the drive's own separator;
// "." is the tree itself. A name is kept reversibly: "\\" stands for a backslash, "\xNN" for the
// byte NN, written for every byte below 20h, 7Fh, "/" inside a component, a byte that is no
// UTF-8, and a blank that ends the name. Every other byte stands for itself.
//
//   attrbyte attribute list 1
//   10 .
//   21 README.TXT
//   12 Old Files
//   22 Old Files/Caf\xE9.txt
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attrbyte::program {

inline constexpr char LIST_HEADER[] = "attrbyte attribute list 1";

// The entries an --only filter takes: those with every bit of `with` and none of `without`.
struct BitFilter {
  std::uint8_t with = 0;
  std::uint8_t without = 0;
  bool matches(std::uint16_t attributes) const {
    return (attributes & with) == with && (attributes & without) == 0;
  }
};
// "+H", "+H-S", "-A", "+D": signs, each followed by letters of R, H, S, V (volume label),
// D (directory) and A, in either case; the reason when `text` is none.
std::optional<std::string> parse_bit_filter(std::string_view text, BitFilter& filter);

// The letters of the bits set, in the order of the bits: R H S V D A ("RA" for 21h, "" for 00h).
std::string attribute_letters(std::uint8_t attributes);
// One line of the letters form, mattrib's columns: blanks in columns 1-2, A in 3, blanks in 4-5,
// S H R in 6-8 (a blank for a bit clear), five blanks, then the name from column 14.
void append_letters_result(std::string& out, std::uint8_t attributes, std::string_view name);

// One line of the list for the entry whose name relative to the tree is `components` (none for
// the tree itself), appended to `out`.
void append_list_line(std::string& out, std::uint8_t attributes,
                      const std::vector<std::string_view>& components);

// The entries of a list, as read.
struct ListedEntry {
  std::size_t line = 0;  // from 1, the header's
  std::uint8_t attributes = 0;
  std::vector<std::string> components;  // none: the tree itself
};
struct AttributeList {
  std::vector<ListedEntry> entries;
  std::vector<std::size_t> malformed;  // the lines that are no entry, in order
  std::string why;                     // what is wrong with the first of them
};
// Every line of `text` read; a list without a malformed line is whole.
AttributeList parse_attribute_list(std::string_view text);

}  // namespace attrbyte::program
