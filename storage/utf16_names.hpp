// Names stored as UTF-16 units (exFAT and NTFS keep them so, in host order once read), and the
// UTF-8 of the program's paths. The UTF-8 itself is read and written by code_points() and utf8()
// (storage/fat/fat_names.hpp), which FAT's long names use too.
#pragma once

#include <string>
#include <string_view>

#include "storage/fat/fat_names.hpp"

namespace attrbyte::storage {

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
