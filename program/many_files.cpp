/*
 * Helpers for runs over many files: reading names from a list, turning arguments such as "+R-H"
 * into bit changes, and formatting results as plain lines or JSON. An argument is first judged by
 * its shape, then its letters are merged into a RelativeChange, which is later applied to a file's
 * current byte. NameReader hands out one name per call and keeps its error apart from the plain
 * end of the list. The JSON functions send names and error texts through json_string(), which
 * relies on utf8_length_at() to find bytes that are not UTF-8.
 */
#include "program/many_files.hpp"

#include <cerrno>

#include "program/attribute_list.hpp"
#include "storage/volume.hpp"

namespace attrbyte::program {

namespace {

constexpr char DIGITS[] = "0123456789ABCDEF";

// The bit an attribute letter stands for, in either case; 0 for any other character.
std::uint8_t letter_bit(char c) {
  switch (c) {
    case 'R':
    case 'r': return 0x01;
    case 'H':
    case 'h': return 0x02;
    case 'S':
    case 's': return 0x04;
    case 'A':
    case 'a': return 0x20;
    default: return 0;
  }
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string hex_byte(std::uint8_t value) {
  return {DIGITS[value >> 4], DIGITS[value & 0x0F]};
}

// Returns 2 to 4 for a well-formed sequence, and 0 for ASCII as well as for malformed bytes, so
// callers handle ASCII first. `i` must lie inside the text. C3h A9h gives 2; C3h at the very end
// gives 0.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xF0 && c <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  // The length is at least 2 here and known to fit, so the second byte exists. The lead bytes
  // below allow only part of the continuation range after them.
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // a surrogate
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
  return length;
}

// Clears before it sets, and drops bits that are not settable, such as a directory's 10h. With
// 01h, 02h and 20h settable, "+H-R" turns 21h into 22h.
std::uint8_t RelativeChange::applied_to(std::uint16_t current) const {
  return static_cast<std::uint8_t>(((current & storage::SETTABLE_ATTRIBUTES) & ~clear) | set);
}

// Judges the shape only: "+X" passes, so that add_relative_change() can name the wrong letter,
// while "+", "+-R" and "R+H" do not.
bool looks_like_relative_change(std::string_view argument) {
  if (argument.size() < 2 || (argument[0] != '+' && argument[0] != '-')) return false;
  // Every sign is followed by at least one letter, and there is nothing but signs and letters.
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    if (c == '+' || c == '-') {
      if (i + 1 == argument.size() || !ascii_letter(argument[i + 1])) return false;
    } else if (!ascii_letter(c)) {
      return false;
    }
  }
  return true;
}

// Merges into `change`, so several arguments can add up, the later ones winning. Returns the error
// text, or nullopt on success; after an error the letters before the wrong one are already merged.
std::optional<std::string> add_relative_change(std::string_view argument, RelativeChange& change) {
  bool setting = true;
  for (const char c : argument) {
    if (c == '+' || c == '-') {
      setting = c == '+';
      continue;
    }
    const std::uint8_t bit = letter_bit(c);
    if (bit == 0) {
      return std::string(argument) + ": '" + c +
             "' is no attribute letter; the letters are R (read only), H (hidden), S (system) "
             "and A (archive)";
    }
    // The last word on a bit holds: "+R-R" clears it.
    if (setting) {
      change.set = static_cast<std::uint8_t>(change.set | bit);
      change.clear = static_cast<std::uint8_t>(change.clear & ~bit);
    } else {
      change.clear = static_cast<std::uint8_t>(change.clear | bit);
      change.set = static_cast<std::uint8_t>(change.set & ~bit);
    }
  }
  return std::nullopt;
}

bool NameReader::next(std::string& name) {
  for (;;) {
    name.clear();
    // An int, since getc() returns bytes as 0 to 255 and EOF outside that range; a char could
    // confuse byte FFh with the end.
    int c = 0;
    // Cleared so that an old error is not reported as this read's; if the stream fails without
    // setting errno, EIO is used.
    errno = 0;
    // A name longer than any path is read no further (a list may be /dev/zero): the rest of it
    // is skipped, and the name, cut at MAX_NAME + 1 bytes, fails as too long.
    while ((c = std::getc(in_)) != EOF && c != static_cast<unsigned char>(separator_))
      if (name.size() <= MAX_NAME) name.push_back(static_cast<char>(c));
    if (c == EOF && std::ferror(in_) != 0) {
      error_ = storage::errno_text(errno != 0 ? errno : EIO);
      return false;
    }
    // A list written on Windows: CR LF line ends, and a UTF-8 byte-order mark at the start.
    if (separator_ == '\n' && c == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    // Marks are looked for only in the first piece read, even if it is empty. A list holding
    // nothing but the UTF-8 mark leaves an empty name, which is skipped below.
    if (first_) {
      first_ = false;
      if (name.compare(0, 3, "\xEF\xBB\xBF") == 0) name.erase(0, 3);
      // A byte-order mark of UTF-16, or without one an ASCII letter and a NUL byte beside it.
      const bool utf16 =
          name.compare(0, 2, "\xFF\xFE") == 0 || name.compare(0, 2, "\xFE\xFF") == 0 ||
          (separator_ == '\n' && name.size() >= 2 && (name[0] == '\0') != (name[1] == '\0'));
      // Without a mark, "a" in UTF-16 reads as 61h 00h or 00h 61h, so exactly one of the first two
      // bytes is NUL. That test is kept to newline lists.
      if (utf16) {
        error_ =
            "the list is in UTF-16, as some Windows shells write it: write it in UTF-8 (in "
            "PowerShell, Out-File -Encoding utf8), one name a line";
        return false;
      }
    }
    // Empty names are skipped, not returned. A last name without a separator is still returned,
    // and the call after it meets EOF with nothing read and ends the list.
    if (!name.empty()) return true;
    if (c == EOF) return false;
  }
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  auto unicode = [&](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.push_back(DIGITS[(value >> shift) & 0x0F]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7F) {
        unicode(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_length_at(text, i);
    if (length == 0) {
      unicode(0xDC00 + c);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out.push_back('"');
  return out;
}

// The name goes out as its raw bytes, without escapes: 21h and "notes.txt" give "21 notes.txt".
void append_line_result(std::string& out, std::uint8_t attributes, std::string_view name) {
  out += hex_byte(attributes);
  out.push_back(' ');
  out.append(name);
  out.push_back('\n');
}

// Without `attributes` the names, letters and old value are left out too, even if `old` was given.
// "new" repeats `attributes`, and "error" appears only with a status other than 0.
std::string json_result(std::string_view name, std::optional<std::uint8_t> attributes,
                        const std::vector<std::string>& names, int status, std::string_view error,
                        std::optional<std::uint8_t> old) {
  std::string out = "{\"name\": " + json_string(name);
  if (attributes) {
    out += ", \"attributes\": \"" + hex_byte(*attributes) + "\", \"names\": [";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      out += json_string(names[i]);
    }
    out += "], \"letters\": \"" + attribute_letters(*attributes) + "\"";
    if (old)
      out += ", \"old\": \"" + hex_byte(*old) + "\", \"new\": \"" + hex_byte(*attributes) + "\"";
  }
  out += ", \"status\": " + std::to_string(status);
  if (status != 0) out += ", \"error\": " + json_string(error);
  out += "}\n";
  return out;
}

// For a failure that may belong to no file: a missing name is written as null, and unlike
// json_result() the error is written whatever the status.
std::string json_failure(std::optional<std::string_view> name, int status, std::string_view error) {
  return "{\"name\": " + (name ? json_string(*name) : std::string("null")) +
         ", \"status\": " + std::to_string(status) + ", \"error\": " + json_string(error) + "}\n";
}

}  // namespace attrbyte::program
