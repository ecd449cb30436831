#include "storage/fat/fat_names.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>
#include <array>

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
  // A switch rather than a search of the set: a walk tests every entry's name.
  auto forbidden = [](std::uint8_t c) {
    switch (c) {
      case '"':
      case '*':
      case '+':
      case ',':
      case '.':
      case '/':
      case ':':
      case ';':
      case '<':
      case '=':
      case '>':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '|': return true;
      default: return c < 0x20;
    }
  };
  auto put = [&](std::string_view part, std::size_t at) {
    for (char ch : part) {
      auto c = static_cast<std::uint8_t>(ch);
      if (forbidden(c)) return false;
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
  std::size_t base = 8, ext = 3;
  while (base > 0 && name[base - 1] == ' ')
    --base;
  while (ext > 0 && name[8 + ext - 1] == ' ')
    --ext;
  // At most 12 characters: the string keeps them in place, without an allocation.
  std::string shown(reinterpret_cast<const char*>(name), base);
  if (base != 0 && name[0] == 0x05) shown[0] = '\xE5';
  if (ext != 0) {
    shown += '.';
    shown.append(reinterpret_cast<const char*>(name + 8), ext);
  }
  return shown;
}

namespace {

// 1 for the letters and digits of a plain short name, 0 for every other byte.
constexpr std::array<std::uint8_t, 256> plain_kinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 'A'; c <= 'Z'; ++c)
    kinds[c] = 1;
  for (int c = '0'; c <= '9'; ++c)
    kinds[c] = 1;
  return kinds;
}();

// Where the letters and digits that begin the `size` bytes end.
int plain_length(const std::uint8_t* part, int size) {
  int length = 0;
  while (length < size && plain_kinds[part[length]] == 1)
    ++length;
  return length;
}

// Whether the bytes from `from` to `size` are blanks.
bool blanks_from(const std::uint8_t* part, int from, int size) {
  while (from < size && part[from] == ' ')
    ++from;
  return from == size;
}

}  // namespace

bool is_plain_short_name(const std::uint8_t* name) {
  const int base = plain_length(name, 8);
  return base != 0 && blanks_from(name, base, 8) &&
         blanks_from(name + 8, plain_length(name + 8, 3), 3);
}

std::uint8_t short_name_checksum(const std::uint8_t* name) {
  std::uint8_t s = 0;
  for (int i = 0; i < 11; ++i)
    s = static_cast<std::uint8_t>(((s & 1) << 7) + (s >> 1) + name[i]);
  return s;
}

namespace {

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

}  // namespace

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
  each_code_point(units_, [&](char32_t cp) { n += encode_comparable(cp, &out[n]); });
  out.resize(n);
  return true;
}

}  // namespace attrbyte::storage
