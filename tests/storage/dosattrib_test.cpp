#include "storage/host/dosattrib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attrbyte::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

constexpr std::uint64_t kTime = 0x01DD9218541A7DABull;

// An NDR header: the text with its NUL, padding to 2, version and switch, padding to 4.
Bytes header(const std::string& hex_text, std::uint16_t version, std::uint16_t level) {
  Bytes b = text(hex_text) + Bytes{0};
  if (b.size() % 2) b.push_back(0);
  b = b + le(version, 2) + le(level, 2);
  while (b.size() % 4)
    b.push_back(0);
  return b;
}

TEST(DosattribTest, DecodesEveryVersionAndTheLegacyText) {
  struct Case {
    std::string what;
    Bytes blob;
    std::optional<DosAttrib> expected;
  };
  const Bytes v5_seen = {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
                         0x02, 0x00, 0x00, 0x00, 0xab, 0x7d, 0x1a, 0x54, 0x18, 0x92, 0xdd, 0x01};
  const std::vector<Case> cases = {
      {"version 5 as Samba wrote it", v5_seen, DosAttrib{5, 0x02, kTime}},
      {"version 5, attributes not valid",
       header("", 5, 5) + le(0x10, 4) + le(0x21, 4) + le(kTime, 8), DosAttrib{5, 0, kTime}},
      {"version 5 behind a text", header("0x27", 5, 5) + le(0x11, 4) + le(0x27, 4) + le(kTime, 8),
       DosAttrib{5, 0x27, kTime}},
      {"version 4", header("", 4, 4) + le(0x11, 4) + le(0x06, 4) + le(7, 8) + le(kTime, 8),
       DosAttrib{4, 0x06, kTime}},
      {"version 3",
       header("0x1", 3, 3) + le(0x01, 4) + le(0x01, 4) + le(0, 4) + le(0, 8) + le(0, 8) +
           le(kTime, 8) + le(0, 8),
       DosAttrib{3, 0x01, std::nullopt}},
      {"version 2",
       header("0x20", 2, 2) + le(0, 4) + le(0x20, 4) + le(0, 4) + le(0, 8) + le(0, 8) +
           le(kTime, 8) + le(0, 8) + le(0, 8) + text("name") + Bytes{0},
       DosAttrib{2, 0x20, kTime}},
      {"version 1",
       header("0x4", 1, 1) + le(0x04, 4) + le(0, 4) + le(0, 8) + le(0, 8) + le(kTime, 8) + le(0, 8),
       DosAttrib{1, 0x04, kTime}},
      {"extra bytes after the body", v5_seen + Bytes{1, 2, 3}, DosAttrib{5, 0x02, kTime}},
      {"legacy 0x21", text("0x21"), DosAttrib{0, 0x21, std::nullopt}},
      {"legacy 0x21 and NUL", text("0x21") + Bytes{0}, DosAttrib{0, 0x21, std::nullopt}},
      {"legacy 21", text("21"), DosAttrib{0, 0x21, std::nullopt}},
      {"legacy text that is not hex", text("zz"), DosAttrib{0, 0, std::nullopt}},
      {"empty", {}, std::nullopt},
      {"version 6", header("", 6, 6) + Bytes(16, 0), std::nullopt},
      {"switch unlike the version", header("", 5, 4) + Bytes(24, 0), std::nullopt},
      {"truncated version 5", Bytes(v5_seen.begin(), v5_seen.end() - 1), std::nullopt},
      {"truncated header", Bytes{0, 0, 5}, std::nullopt},
      {"version 2 without the name's NUL", header("", 2, 2) + Bytes(52, 0) + text("name"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = decode_dosattrib(c.blob);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->version, c.expected->version) << c.what;
    EXPECT_EQ(got->attributes, c.expected->attributes) << c.what;
    EXPECT_EQ(got->create_time, c.expected->create_time) << c.what;
  }
}

TEST(DosattribTest, EncodesVersionFiveAsSambaDoes) {
  const auto blob = encode_dosattrib_v5(0x02, kTime);
  EXPECT_EQ(Bytes(blob.begin(), blob.end()),
            (Bytes{0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
                   0x02, 0x00, 0x00, 0x00, 0xab, 0x7d, 0x1a, 0x54, 0x18, 0x92, 0xdd, 0x01}));
}

TEST(DosattribTest, UnixTimesBecomeNtTimes) {
  EXPECT_EQ(nttime_from_unix(0, 0), 116444736000000000ull);
  EXPECT_EQ(nttime_from_unix(1, 999), 116444736010000009ull);
}

}  // namespace
}  // namespace attrbyte::storage
