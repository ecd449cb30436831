/*
 * Checks the decoding and encoding of the DOS attribute blob that Samba keeps for a file, in its
 * versions 1 to 5 and in the older form of plain hexadecimal text. Small helpers put blobs
 * together field by field, so that each case shows its layout. One blob given as raw bytes,
 * v5_seen, ties both directions together: it must decode to the expected fields, and encoding
 * those fields must give it back.
 */
#include "storage/host/dosattrib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attrbyte::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The lowest byte comes first, so le(0x21, 4) gives 21 00 00 00. width may be at most 8, as a
// larger shift is undefined for 64 bits.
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

// Read in order: an empty text's NUL and one byte of padding, version 5, switch 5, two bytes of
// padding, the valid flags 11h, the attributes 02h, and kTime with its lowest byte first.
Bytes v5_seen() {
  return {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0xab, 0x7d, 0x1a, 0x54, 0x18, 0x92, 0xdd, 0x01};
}

// An NDR header: the text with its NUL, padding to 2, version and switch, padding to 4.
Bytes header(const std::string& hex_text, std::uint16_t version, std::uint16_t level) {
  // An empty text takes 1 byte, padded to 2, then 6 with version and switch, padded to 8. With
  // "0x27" the same steps give 5, 6, 10 and 12.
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
    DosAttrib expected;
  };
  // In versions 3 to 5 the first word says which fields are valid: 01h the attributes, 10h the
  // creation time. So 10h alone yields attributes 0 although 21h is stored, and 01h alone yields
  // no time although version 3 holds kTime. Version 2 has 0 there and both fields are still taken.
  // Legacy text reports version 0 and is hexadecimal even without 0x.
  const std::vector<Case> cases = {
      {"version 5 as Samba wrote it", v5_seen(), DosAttrib{5, 0x02, kTime}},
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
      {"extra bytes after the body", v5_seen() + Bytes{1, 2, 3}, DosAttrib{5, 0x02, kTime}},
      {"bits above FFh", header("", 5, 5) + le(0x01, 4) + le(0x1220, 4) + le(0, 8),
       DosAttrib{5, 0x1220, std::nullopt}},
      {"legacy 0x21", text("0x21"), DosAttrib{0, 0x21, std::nullopt}},
      {"legacy 0x21 and NUL", text("0x21") + Bytes{0}, DosAttrib{0, 0x21, std::nullopt}},
      {"legacy 21", text("21"), DosAttrib{0, 0x21, std::nullopt}},
      {"legacy 0XaF", text("0XaF"), DosAttrib{0, 0xAF, std::nullopt}},
      {"legacy, eight digits", text("0xFFFFFFFF"), DosAttrib{0, 0xFFFFFFFF, std::nullopt}},
  };
  for (const Case& c : cases) {
    const DecodedDosAttrib got = decode_dosattrib(c.blob);
    ASSERT_TRUE(got) << c.what << ": " << got.problem;
    EXPECT_EQ(got.problem, "") << c.what;
    EXPECT_EQ(got->version, c.expected.version) << c.what;
    EXPECT_EQ(got->attributes, c.expected.attributes) << c.what;
    EXPECT_EQ(got->create_time, c.expected.create_time) << c.what;
  }
}

// Where Samba says "bad ndr decode", and a text that is no number: each refused with what is
// wrong, in the words a reason shows.
TEST(DosattribTest, RefusesWhatItCannotReadAndSaysWhy) {
  struct Case {
    Bytes blob;
    std::string problem;
  };
  const Bytes v5 = v5_seen();
  // The truncated bodies are one byte short: version 1 needs 40, version 3 needs 44 and version 4
  // needs 24. Blobs with a mismatched switch have 24 bytes of body, so that length is not what
  // refuses them.
  const std::vector<Case> cases = {
      {{}, "empty"},
      {header("", 6, 6) + Bytes(16, 0), "version 6"},
      {header("", 0, 0) + Bytes(16, 0), "version 0"},
      {header("", 4, 5) + Bytes(24, 0), "version 4 with switch 5"},
      {header("", 5, 4) + Bytes(24, 0), "version 5 with switch 4"},
      {Bytes(v5.begin(), v5.end() - 1), "truncated"},
      {header("", 1, 1) + Bytes(39, 0), "truncated"},
      {header("", 3, 3) + Bytes(43, 0), "truncated"},
      {header("", 4, 4) + Bytes(23, 0), "truncated"},
      {Bytes{0, 0, 5}, "truncated"},
      {text("0x21") + Bytes{0, 0, 5, 0}, "truncated"},  // the header after a text, cut short
      {header("", 2, 2) + Bytes(52, 0) + text("name"), "truncated"},  // the name without its NUL
      {text("zz"), "not a hexadecimal text"},
      {text("21 junk"), "not a hexadecimal text"},
      {text("0x"), "not a hexadecimal text"},
      {Bytes{0}, "not a hexadecimal text"},
      {text("0x100000000"), "not a hexadecimal text"},  // more than 32 bits
  };
  for (const Case& c : cases) {
    const DecodedDosAttrib got = decode_dosattrib(c.blob);
    EXPECT_FALSE(got) << c.problem << " (" << c.blob.size() << " bytes)";
    EXPECT_EQ(got.problem, c.problem) << c.blob.size() << " bytes";
  }
}

TEST(DosattribTest, EncodesVersionFiveAsSambaDoes) {
  const auto blob = encode_dosattrib_v5(0x02, kTime);
  EXPECT_EQ(Bytes(blob.begin(), blob.end()), v5_seen());
}

TEST(DosattribTest, UnixTimesBecomeNtTimes) {
  // NT time counts units of 100 ns from 1601, and this is the Unix epoch in it. One second adds
  // 10000000 units, and 999 ns add 9, the rest being cut off.
  EXPECT_EQ(nttime_from_unix(0, 0), 116444736000000000ull);
  EXPECT_EQ(nttime_from_unix(1, 999), 116444736010000009ull);
}

}  // namespace
}  // namespace attrbyte::storage
