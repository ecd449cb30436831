/*
 * Converts names between UTF-8 and code points, and into a comparable byte form that can also hold
 * surrogates. A name becomes comparable by being decoded and encoded again without replacing
 * anything, so two names that differ only in a lone surrogate stay different. Text meant for
 * reading goes the other way: utf8 and shown_name put U+FFFD in place of each surrogate.
 */
#include "storage/names.hpp"

#include <algorithm>

namespace attrbyte::storage {

std::optional<std::u32string> code_points(std::string_view text) {
  // Written in place: a string grown by push_back costs more than the decoding.
  std::u32string out(text.size(), U'\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    // The top bits of the first byte tell how many bytes follow. A continuation byte (80 to BF) in
    // this place, or F8 and above, gives -1 and refuses the whole text.
    const int extra = c < 0x80           ? 0
                      : (c >> 5) == 0x6  ? 1
                      : (c >> 4) == 0xE  ? 2
                      : (c >> 3) == 0x1E ? 3
                                         : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
    // The mask keeps the first byte's own bits: 1F, 0F or 07 for one, two or three further bytes.
    // E2 82 AC starts with 2, becomes 82h after the second byte and 20ACh after the third.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out[n++] = cp;
    i += static_cast<std::size_t>(extra) + 1;
  }
  out.resize(n);
  return out;
}

std::string utf8(const std::u32string& text) {
  std::string out(text.size() * 4, '\0');
  std::size_t n = 0;
  for (char32_t cp : text) {
    // Replaced before the length is chosen, so the replacement is written as its three bytes and
    // no value needs more than four.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      out[n++] = static_cast<char>(0xC0 | cp >> 6);
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[n++] = static_cast<char>(0xE0 | cp >> 12);
      out[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out[n++] = static_cast<char>(0xF0 | cp >> 18);
      out[n++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out.resize(n);
  return out;
}

// Writes one to four bytes without a terminator and returns how many; `out` must have room for
// four. A surrogate is encoded like its neighbours: D800h becomes ED A0 80.
std::size_t encode_comparable(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

namespace {

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

std::optional<std::string> comparable_name(std::string_view component) {
  if (all_ascii(component)) return std::string(component);  // each byte is its code point
  const std::optional<std::u32string> points = code_points(component);
  if (!points) return std::nullopt;
  std::string out(points->size() * 4, '\0');
  std::size_t n = 0;
  for (const char32_t cp : *points)
    n += encode_comparable(cp, &out[n]);
  out.resize(n);
  return out;
}

std::string shown_name(std::string_view comparable) {
  if (comparable.find('\xED') == std::string_view::npos) return std::string(comparable);
  std::string out;
  out.reserve(comparable.size());
  for (std::size_t i = 0; i < comparable.size(); ++i) {
    const auto c = static_cast<unsigned char>(comparable[i]);
    // ED A0..BF xx: a surrogate, which UTF-8 has no room for.
    if (c == 0xED && i + 2 < comparable.size() &&
        static_cast<unsigned char>(comparable[i + 1]) >= 0xA0) {
      // U+FFFD takes three bytes as the surrogate did, so the reserved size suffices; a pair of
      // surrogates shows as two of them.
      out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace attrbyte::storage
