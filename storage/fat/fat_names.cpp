#include "storage/fat/fat_names.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>

namespace attrbyte::storage {

std::optional<ShortName> short_name_of(std::string_view component) {
  if (component == "." || component == "..") return std::nullopt;
  ShortName name;
  name.fill(' ');
  if (!component.empty() && component.back() == '.') component.remove_suffix(1);  // "NAME."
  const std::size_t dot = component.find('.');
  const std::string_view base = component.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : component.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return std::nullopt;
  constexpr std::string_view forbidden = "\"*+,./:;<=>?[\\]|";
  auto put = [&](std::string_view part, std::size_t at) {
    for (char ch : part) {
      auto c = static_cast<std::uint8_t>(ch);
      if (c < 0x20 || forbidden.find(ch) != std::string_view::npos) return false;
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      name[at++] = c;
    }
    return true;
  };
  if (!put(base, 0) || !put(ext, 8)) return std::nullopt;
  if (name[0] == 0xE5) name[0] = 0x05;  // a real E5h is stored as 05h
  return name;
}

std::string shown_short_name(const std::uint8_t* name) {
  auto trimmed = [](const std::uint8_t* part, std::size_t size) {
    while (size > 0 && part[size - 1] == ' ')
      --size;
    return std::string(reinterpret_cast<const char*>(part), size);
  };
  std::string shown = trimmed(name, 8);
  if (!shown.empty() && static_cast<std::uint8_t>(shown[0]) == 0x05) shown[0] = '\xE5';
  const std::string ext = trimmed(name + 8, 3);
  return ext.empty() ? shown : shown + "." + ext;
}

std::uint8_t short_name_checksum(const std::uint8_t* name) {
  std::uint8_t s = 0;
  for (int i = 0; i < 11; ++i)
    s = static_cast<std::uint8_t>(((s & 1) << 7) + (s >> 1) + name[i]);
  return s;
}

std::optional<std::u32string> code_points(std::string_view text) {
  // Written in place: a string grown by push_back costs more than the decoding.
  std::u32string out(text.size(), U'\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    const int extra = c < 0x80           ? 0
                      : (c >> 5) == 0x6  ? 1
                      : (c >> 4) == 0xE  ? 2
                      : (c >> 3) == 0x1E ? 3
                                         : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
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

namespace {

// One code point as UTF-8 writes it, surrogates and values up to 1FFFFFh included, at `out`;
// returns the bytes written (at most 4).
std::size_t encode(char32_t cp, char* out) {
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

// The code points of UCS-2 units up to the first 0000h: a surrogate pair as one, a lone
// surrogate (a damaged name) as itself.
template <class Emit>
void each_code_point(const std::vector<std::uint16_t>& units, Emit emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u == 0x0000) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      const char32_t high = u - 0xD800u, low = units[i + 1] - 0xDC00u;
      emit(0x10000 + (high << 10) + low);
      ++i;
    } else {
      emit(u);
    }
  }
}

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
    n += encode(cp, &out[n]);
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
      out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void LongNameCollector::reset() {
  expected_ = 0;
  complete_ = false;
}

void LongNameCollector::take(const std::uint8_t* e) {
  const std::uint8_t ordinal = e[0] & 0x1F;
  if ((e[0] & 0x40) != 0) {  // the last piece, which comes first
    if (ordinal < 1 || ordinal > 20) return reset();
    units_.assign(std::size_t{ordinal} * 13, 0xFFFF);
    checksum_ = e[13];
  } else if (expected_ == 0 || ordinal != expected_ || e[13] != checksum_) {
    return reset();
  }
  static constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int k = 0; k < 13; ++k)
    units_[std::size_t{ordinal - 1u} * 13 + static_cast<std::size_t>(k)] = le16(&e[offsets[k]]);
  complete_ = ordinal == 1;
  expected_ = complete_ ? 0 : static_cast<std::uint8_t>(ordinal - 1);
}

bool LongNameCollector::comparable_name_for(const std::uint8_t* e, std::string& out) {
  const bool ok = complete_ && short_name_checksum(e) == checksum_;
  reset();
  out.clear();
  if (!ok) return false;
  out.resize(units_.size() * 3);  // a unit takes at most 3 bytes, a pair of them 4
  std::size_t n = 0;
  each_code_point(units_, [&](char32_t cp) { n += encode(cp, &out[n]); });
  out.resize(n);
  return true;
}

}  // namespace attrbyte::storage
