/*
 * Turns attribute bytes into text and back: letters for display, filter masks from signed letters,
 * and the lines of a saved list. The list's writer and reader mirror each other: append_list_line
 * escapes each component through append_escaped, and parse_attribute_list passes each line after
 * the header to parse_entry, which undoes those escapes. A change to the escaping on one side
 * therefore needs its match on the other. The parsers report failure as a reason in text, and an
 * empty optional means success.
 */
#include "program/attribute_list.hpp"

#include "program/many_files.hpp"

namespace attrbyte::program {

namespace {

// R H S V D A: the letters of 01h, 02h, 04h, 08h, 10h and 20h.
constexpr char LETTERS[] = "RHSVDA";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The position in LETTERS is the bit number, so 'S' at index 2 gives 04h. 0 means that the
// character is no letter of the set.
std::uint8_t letter_bit(char c) {
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (int i = 0; LETTERS[i] != 0; ++i)
    if (LETTERS[i] == upper) return static_cast<std::uint8_t>(1U << i);
  return 0;
}

void append_escaped(std::string& out, std::string_view component, bool last) {
  for (std::size_t i = 0; i < component.size();) {
    const auto c = static_cast<unsigned char>(component[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    // Only the last byte of the last component counts: components "a " and "b " are written as "a
    // /b\x20".
    const bool ends_name = last && i + 1 == component.size() && c == ' ';
    // A non-ASCII character is kept whole when it is well-formed UTF-8.
    const std::size_t length = c >= 0x80 ? utf8_length_at(component, i) : 1;
    // With a length of 0 just this one byte is escaped, and the scan resumes at the byte after it.
    if (c < 0x20 || c == 0x7F || c == '/' || ends_name || length == 0) {
      out += "\\x" + hex_byte(c);
      ++i;
    } else {
      out.append(component.substr(i, length));
      i += length;
    }
  }
}

// The entry of one line after the header; the reason when it is none.
std::optional<std::string> parse_entry(std::string_view line, ListedEntry& entry) {
  // The size is tested first, so the three indexed reads stay in bounds and at least one character
  // is left for the name.
  if (line.size() < 4 || hex_digit(line[0]) < 0 || hex_digit(line[1]) < 0 || line[2] != ' ')
    return "an entry is two hexadecimal digits, one blank and a name";
  entry.attributes = static_cast<std::uint8_t>(hex_digit(line[0]) * 16 + hex_digit(line[1]));
  const std::string_view name = line.substr(3);
  // Leaves the components empty, which is how an entry stands for the tree itself.
  if (name == ".") return std::nullopt;
  std::string component;
  auto end_component = [&]() -> std::optional<std::string> {
    // Catches a "/" at the start or end of the name and two in a row.
    if (component.empty()) return "a name has an empty component";
    // Tested after the escapes are decoded, so "\x2E\x2E" is refused just as ".." is.
    if (component == "." || component == "..") return "a name has a component \".\" or \"..\"";
    entry.components.push_back(std::move(component));
    // A moved-from string has an unspecified value, so it is emptied before the next component is
    // gathered.
    component.clear();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Only a literal "/" separates; one written as \x2F goes through the escape branch and stays
    // inside its component.
    if (c == '/') {
      if (auto why = end_component()) return why;
    } else if (c == '\\') {
      if (i + 1 < name.size() && name[i + 1] == '\\') {
        component.push_back('\\');
        i += 1;
      } else if (i + 3 < name.size() && name[i + 1] == 'x' && hex_digit(name[i + 2]) >= 0 &&
                 hex_digit(name[i + 3]) >= 0) {
        const auto byte = static_cast<char>(hex_digit(name[i + 2]) * 16 + hex_digit(name[i + 3]));
        if (byte == 0) return "a name holds \\x00, which no name can";
        component.push_back(byte);
        // Together with the loop's own step this passes the four characters of the escape.
        i += 3;
      } else {
        return "a backslash is \\\\, or \\x and two hexadecimal digits";
      }
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return "a name holds a control character that is not written as \\xNN";
    } else {
      // The bytes up to the next separator, escape or control character, in one piece.
      std::size_t end = i + 1;
      // Where char is signed, bytes from 80h up are negative; without the cast they would compare
      // as control characters.
      while (end < name.size() && name[end] != '/' && name[end] != '\\' &&
             static_cast<unsigned char>(name[end]) >= 0x20 && name[end] != 0x7F)
        ++end;
      component.append(name.substr(i, end - i));
      // One short of the end, because the loop's increment moves on to the stopping character.
      i = end - 1;
    }
  }
  return end_component();
}

}  // namespace

std::optional<std::string> parse_bit_filter(std::string_view text, BitFilter& filter) {
  const std::string refused =
      "--only wants signs and letters such as +H, +H-S, -A or +D, not '" + std::string(text) + "'";
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return refused;
  bool with = true;
  BitFilter made;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' || c == '-') {
      // Each sign needs a letter right after it, so "+H-" and "+-H" are refused.
      if (i + 1 == text.size() || text[i + 1] == '+' || text[i + 1] == '-') return refused;
      with = c == '+';
      continue;
    }
    const std::uint8_t bit = letter_bit(c);
    if (bit == 0)
      return "--only: '" + std::string(1, c) +
             "' is no attribute letter; the letters are R, H, S, V (volume label), D "
             "(directory) and A";
    // Looks in the opposite mask: in "+H-H" the first H sets 02h in made.with, and the second
    // finds it there. Repeating a letter under the same sign is harmless.
    if ((with ? made.without : made.with) & bit)
      return "--only: '" + std::string(text) + "' asks for a bit both set and clear";
    (with ? made.with : made.without) |= bit;
  }
  // Assigned only once the whole text has parsed, so a refusal leaves the caller's filter
  // untouched.
  filter = made;
  return std::nullopt;
}

std::string attribute_letters(std::uint8_t attributes) {
  std::string letters;
  for (int i = 0; LETTERS[i] != 0; ++i)
    if ((attributes & (1U << i)) != 0) letters.push_back(LETTERS[i]);
  return letters;
}

void append_letters_result(std::string& out, std::uint8_t attributes, std::string_view name) {
  // Pushes one character whether the bit is set or clear, which keeps the name in the same column
  // on each line. Bits 08h and 10h have no column here.
  auto column = [&](std::uint8_t bit, char letter) {
    out.push_back((attributes & bit) != 0 ? letter : ' ');
  };
  out += "  ";
  column(0x20, 'A');
  out += "  ";
  column(0x04, 'S');
  column(0x02, 'H');
  column(0x01, 'R');
  out += "     ";
  out.append(name);
  out.push_back('\n');
}

void append_list_line(std::string& out, std::uint8_t attributes,
                      const std::vector<std::string_view>& components) {
  out += hex_byte(attributes);
  out.push_back(' ');
  if (components.empty()) out.push_back('.');
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.push_back('/');
    append_escaped(out, components[i], i + 1 == components.size());
  }
  out.push_back('\n');
}

AttributeList parse_attribute_list(std::string_view text) {
  AttributeList list;
  auto refuse = [&](std::size_t line, std::string why) {
    // Must come before the push: an empty malformed list is what marks the first refusal, whose
    // reason is kept.
    if (list.malformed.empty()) list.why = std::move(why);
    list.malformed.push_back(line);
  };
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // Without a final LF, find gives npos and the minimum makes the end of the text close the
    // line. A final LF starts no further line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (number == 1) {
      // A Windows editor's habits, told as such: the first line is then the header all but them.
      const std::string_view header = LIST_HEADER;
      if (line.size() == header.size() + 1 && line.substr(0, header.size()) == header &&
          line.back() == '\r')
        refuse(1, "its lines end in CR LF, as Windows writes them; a list's lines end in LF alone");
      else if (line.substr(0, 3) == "\xEF\xBB\xBF")
        refuse(1, "it begins with a byte-order mark, which a list has none of");
      else if (line != header)
        refuse(1, std::string("the first line is not \"") + LIST_HEADER + "\"");
      // Reading goes on even after a refused header, so later malformed lines are collected too.
      continue;
    }
    // Made afresh for each line, since parse_entry may have filled in part of it before refusing.
    ListedEntry entry;
    entry.line = number;
    if (auto why = parse_entry(line, entry))
      refuse(number, std::move(*why));
    else
      list.entries.push_back(std::move(entry));
  }
  if (number == 0) refuse(1, "the list is empty");
  return list;
}

}  // namespace attrbyte::program
