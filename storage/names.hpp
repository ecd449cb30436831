// Names as the file systems keep, compare and show them: the UTF-8 of the program's paths as code
// points and back, a comparable form that compares as the code points do, and the UTF-16 units
// that exFAT and NTFS store (in host order once read). FAT's long names, exFAT and NTFS all take
// them from here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace attrbyte::storage {

// UTF-8 text as code points; nullopt when it is not UTF-8.
std::optional<std::u32string> code_points(std::string_view text);
// Code points as UTF-8; a lone surrogate of a damaged long name is shown as U+FFFD.
std::string utf8(const std::u32string& text);

// One code point as comparable_name() writes it (UTF-8's encoding, surrogates and values up to
// 1FFFFFh included) at `out`; returns the bytes written (at most 4).
std::size_t encode_comparable(char32_t cp, char* out);

// A name's code points as bytes that compare as the code points do: each encoded as UTF-8 is,
// a lone surrogate too (a damaged long name may hold one). Two such texts are equal exactly when
// their code points are, and equal ignoring ASCII case exactly when the code points are, since an
// ASCII byte stands only for itself.
//
// The component as such bytes: its code points as code_points() reads them; nullopt when it
// is not UTF-8.
std::optional<std::string> comparable_name(std::string_view component);
// Comparable names compare ignoring case with equal_ignoring_ascii_case (storage/volume.hpp).
// A comparable name as a person sees it: UTF-8, a lone surrogate shown as U+FFFD.
std::string shown_name(std::string_view comparable);

// UTF-16 as code points: a pair of surrogates is one, a lone one (a damaged name) stays as it is.
inline std::u32string utf16_code_points(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// A UTF-16 name as a person sees it: UTF-8, a lone surrogate shown as U+FFFD.
inline std::string utf16_shown(std::u16string_view units) {
  // Most names are ASCII, each unit the byte it stands for.
  if (std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x80; }))
    return std::string(units.begin(), units.end());
  return utf8(utf16_code_points(units));
}

// Code points as UTF-16 units: one above FFFFh as a pair of surrogates, every other as itself.
inline std::u16string utf16_units(const std::u32string& points) {
  std::u16string out;
  for (const char32_t cp : points) {
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace attrbyte::storage
