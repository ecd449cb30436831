/*
 * Copies text while replacing what a terminal could act on with \xNN. Plain ASCII is appended
 * whole; other text is walked one UTF-8 sequence at a time.
 */
#include "program/printable.hpp"

#include <algorithm>

#include "program/many_files.hpp"

namespace attrbyte::program {

void append_printable(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Bytes from 0x80 up fail this test whether char is signed or not: they are negative or above
  // 0x7E.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out.append(text);  // the common case: nothing to escape
    return;
  }
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        escape(c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = utf8_length_at(text, i);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    const bool c1 = length != 0 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    // Only one byte is consumed, so the walk resumes at the next: C2 9B comes out as \xC2\x9B.
    if (length == 0 || c1) {
      escape(c);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
}

std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

}  // namespace attrbyte::program
