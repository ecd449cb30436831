#include "storage/host/dosattrib.hpp"

#include <algorithm>
#include <utility>

namespace attrbyte::storage {

namespace {

constexpr std::int64_t UNIX_EPOCH_IN_NTTIME_SECONDS = 11644473600;

// A bounds-checked little-endian reader over the blob.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool has(std::size_t at, std::size_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }
  std::uint64_t le(std::size_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | bytes_[at + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(le(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return le(at, 8); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::size_t align(std::size_t at, std::size_t to) {
  return (at + to - 1) / to * to;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DecodedDosAttrib refused(std::string problem) {
  return DecodedDosAttrib{std::nullopt, std::move(problem)};
}

DecodedDosAttrib decoded(std::uint16_t version, std::uint32_t attributes,
                         std::optional<std::uint64_t> create_time) {
  return DecodedDosAttrib{DosAttrib{version, attributes, create_time}, {}};
}

// The legacy form: the attributes as hexadecimal text, "0x21" or "21". Eight digits fill the 32
// bits; a longer text would lose some of them.
DecodedDosAttrib decode_legacy(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 8) return refused("not a hexadecimal text");
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return refused("not a hexadecimal text");
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return decoded(0, value, std::nullopt);
}

}  // namespace

DecodedDosAttrib decode_dosattrib(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return refused("empty");
  const auto nul = std::find(blob.begin(), blob.end(), std::uint8_t{0});
  // When the text runs to the end of the blob (with or without its NUL) the blob is the text.
  if (nul == blob.end() || nul + 1 == blob.end())
    return decode_legacy(blob.first(static_cast<std::size_t>(nul - blob.begin())));

  const Reader r(blob);
  const std::size_t at = align(static_cast<std::size_t>(nul - blob.begin()) + 1, 2);
  if (!r.has(at, 4)) return refused("truncated");
  const std::uint16_t version = r.u16(at);
  const std::uint16_t level = r.u16(at + 2);  // the union's switch
  if (level != version)
    return refused("version " + std::to_string(version) + " with switch " + std::to_string(level));
  const std::size_t body = align(at + 4, 4);

  switch (version) {
    case 1:  // attrib, ea_size, size, alloc_size, create_time, change_time
      if (!r.has(body, 40)) return refused("truncated");
      return decoded(1, r.u32(body), r.u64(body + 24));
    case 2: {  // flags, then as version 1, then write_time and a NUL-terminated name
      if (!r.has(body, 52)) return refused("truncated");
      const auto name = blob.subspan(body + 52);
      if (std::find(name.begin(), name.end(), std::uint8_t{0}) == name.end())
        return refused("truncated");
      return decoded(2, r.u32(body + 4), r.u64(body + 28));
    }
    case 3:    // valid_flags, attrib, ea_size, size, alloc_size, create_time, change_time
    case 4:    // valid_flags, attrib, itime, create_time
    case 5: {  // valid_flags, attrib, create_time
      const std::size_t size = version == 3 ? 44 : version == 4 ? 24 : 16;
      const std::size_t create_at = version == 3 ? 28 : version == 4 ? 16 : 8;
      if (!r.has(body, size)) return refused("truncated");
      const std::uint32_t valid = r.u32(body);
      DosAttrib d;
      d.version = version;
      if ((valid & DOSINFO_ATTRIB) != 0) d.attributes = r.u32(body + 4);
      if ((valid & DOSINFO_CREATE_TIME) != 0) d.create_time = r.u64(body + create_at);
      return DecodedDosAttrib{d, {}};
    }
    default: return refused("version " + std::to_string(version));
  }
}

std::array<std::uint8_t, 24> encode_dosattrib_v5(std::uint32_t attributes,
                                                 std::uint64_t create_time) {
  std::array<std::uint8_t, 24> blob{};
  auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      blob[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // An empty text (its NUL and a padding byte), version 5, the switch 5, padding to 8.
  put(2, 5, 2);
  put(4, 5, 2);
  put(8, DOSINFO_ATTRIB | DOSINFO_CREATE_TIME, 4);
  put(12, attributes, 4);
  put(16, create_time, 8);
  return blob;
}

std::uint64_t nttime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  return static_cast<std::uint64_t>((seconds + UNIX_EPOCH_IN_NTTIME_SECONDS) * 10000000 +
                                    nanoseconds / 100);
}

}  // namespace attrbyte::storage
