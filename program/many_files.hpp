// The pieces of a run over many files: relative changes ("+R", "-A"), the list of names that
// --files-from reads, and the forms of output made for scripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attrbyte::program {

// Bits to set and to clear, from arguments such as "+R", "-A", "+RH-S", "+r -a".
struct RelativeChange {
  std::uint8_t set = 0;
  std::uint8_t clear = 0;

  bool empty() const { return set == 0 && clear == 0; }
  // The byte to give the command for a file whose byte is `current`: only the bits a caller can
  // set are carried over (a directory's 10h stays where the volume keeps it).
  std::uint8_t applied_to(std::uint16_t current) const;
};

// Whether `argument` is written as a relative change: signs, each followed by letters, and
// nothing else ("+R", "-a", "+RH-S"). Such an argument is refused when a letter is none of R, H,
// S and A.
bool looks_like_relative_change(std::string_view argument);
// Adds `argument` to `change`; the reason when one of its letters is no attribute's.
std::optional<std::string> add_relative_change(std::string_view argument, RelativeChange& change);

// The names of --files-from, one at a time: lines (a name may hold any byte but LF; one CR before
// the LF is dropped, and a UTF-8 byte-order mark at the start), or with `null` names ended by
// NUL bytes, taken as they are. Empty names are skipped: a list's last line may end in a
// separator or not, and a blank line names nothing. A list in UTF-16 is refused.
class NameReader {
 public:
  NameReader(std::FILE* in, bool null) : in_(in), separator_(null ? '\0' : '\n') {}
  // Linux's longest path (PATH_MAX, its NUL left out).
  static constexpr std::size_t MAX_NAME = 4095;
  // The next name; false at the end of the list or when reading fails (error() then says why).
  bool next(std::string& name);
  const std::string& error() const { return error_; }

 private:
  std::FILE* in_;
  char separator_;
  bool first_ = true;  // the list's first name, which may carry a byte-order mark
  std::string error_;
};

// Two upper-case hexadecimal digits.
std::string hex_byte(std::uint8_t value);

// The length of the well-formed UTF-8 sequence of a non-ASCII character at `i` (no overlong form,
// no surrogate, nothing past U+10FFFF), or 0 when the bytes there are none.
std::size_t utf8_length_at(std::string_view text, std::size_t i);

// The output forms. DOS: the command's own lines. LINE: "21 NAME". JSON: one object per line.
// LETTERS: the bits as letters in mattrib's columns (see attribute_list.hpp).
enum class OutputFormat { DOS, LINE, JSON, LETTERS };

// `text` as a JSON string, quotes included. Bytes that are no UTF-8 become U+DC80 to U+DCFF, the
// escapes Python's "surrogateescape" reads back as the same bytes.
std::string json_string(std::string_view text);

// One file's result in the LINE and JSON forms (the line appended to `out`). `names` are the
// attribute names the command prints for the byte, blanks trimmed.
// JSON's "letters" are the bits as attribute_letters() writes them; a dry run's change gives `old`,
// written as "old" beside "new" (the byte `attributes`).
void append_line_result(std::string& out, std::uint8_t attributes, std::string_view name);
std::string json_result(std::string_view name, std::optional<std::uint8_t> attributes,
                        const std::vector<std::string>& names, int status, std::string_view error,
                        std::optional<std::uint8_t> old = std::nullopt);
// A failure in the JSON form: {"name": NAME, "status": N, "error": REASON}, the name null for a
// failure of the whole run (a usage error, a list that cannot be read).
std::string json_failure(std::optional<std::string_view> name, int status, std::string_view error);

}  // namespace attrbyte::program
