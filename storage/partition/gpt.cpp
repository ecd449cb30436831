/*
 * Reads a GUID partition table into memory and turns its GUIDs and names into text. read_gpt
 * checks the header before the entry array, because the array's place, size and CRC come from
 * header fields that count only once the header's own CRC has matched. The first check that fails
 * returns through refused, so a GptTable never carries both a failure and entries.
 */
#include "storage/partition/gpt.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "storage/device/little_endian.hpp"
#include "storage/partition/crc32.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::string_view SIGNATURE = "EFI PART";
constexpr std::uint32_t REVISION_1_0 = 0x00010000;
constexpr std::uint32_t MIN_HEADER_SIZE = 92;
constexpr std::size_t HEADER_CRC = 16;  // the field the header's CRC is computed without
constexpr std::uint32_t ENTRY_UNIT = 128;
constexpr std::size_t NAME_OFFSET = 56;
constexpr std::size_t NAME_UNITS = 36;

// A failed read counts as no signature, so an image too short for one of the offsets is simply not
// a GPT of that sector size.
bool signature_at(ImageDevice& device, std::uint64_t offset) {
  std::array<std::uint8_t, SIGNATURE.size()> b{};
  return device.read(offset, b) &&
         std::equal(b.begin(), b.end(), SIGNATURE.begin(),
                    [](std::uint8_t x, char c) { return x == static_cast<std::uint8_t>(c); });
}

// UTF-16LE to UTF-8, up to the first 0000h; an unpaired surrogate becomes U+FFFD.
std::string utf8_name(const std::uint8_t* p) {
  std::string out;
  // Appends one code point as one to four bytes: E9h becomes C3h A9h, from C0h | 3 and 80h | 29h.
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < NAME_UNITS; ++i) {
    const std::uint32_t unit = p[2 * i] | p[2 * i + 1] << 8;
    if (unit == 0) break;
    // The 36th unit ends at byte 128 of the entry, which may be the end of the array, so a high
    // surrogate there must not look for a partner.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < NAME_UNITS) {
      const std::uint32_t low = p[2 * i + 2] | p[2 * i + 3] << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83Dh DE00h gives 10000h + (3Dh << 10) + 200h = 1F600h. The extra step of i then skips
        // the low half, which would otherwise come out as a second character.
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

GptTable refused(std::string reason) {
  GptTable t;
  t.failure = std::move(reason);
  return t;
}

}  // namespace

bool GptEntry::empty() const {
  return std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; });
}

GptTable read_gpt(ImageDevice& device) {
  std::uint32_t sector_size = 0;
  // Byte 512 is tried first, so an image with the signature at both offsets is read in 512-byte
  // sectors.
  if (signature_at(device, 512))
    sector_size = 512;
  else if (signature_at(device, 4096))
    sector_size = 4096;
  else
    return refused("no GPT header in LBA 1 (no signature \"EFI PART\" at byte 512 or 4096)");

  // LBA 1 starts one sector in, so sector_size serves as both the offset and the length of this
  // read.
  std::vector<std::uint8_t> header(sector_size);
  if (!device.read(sector_size, header))
    return refused("the GPT header's sector lies past the end of the image");
  if (le32(&header[8]) != REVISION_1_0) return refused("GPT header revision is not 1.0");
  const std::uint32_t header_size = le32(&header[12]);
  // The upper bound keeps the CRC run inside the buffer; the lower one puts every field used below
  // under the CRC, the last of them ending at byte 92.
  if (header_size < MIN_HEADER_SIZE || header_size > sector_size)
    return refused("GPT header size " + std::to_string(header_size) + " is not 92 to " +
                   std::to_string(sector_size));
  // Saved before the field is zeroed, since the CRC was computed with these four bytes as zero.
  const std::uint32_t stored_crc = le32(&header[HEADER_CRC]);
  std::fill_n(header.begin() + HEADER_CRC, 4, 0);
  if (crc32(std::span(header).first(header_size)) != stored_crc)
    return refused("GPT header CRC32 does not match");
  if (le64(&header[24]) != 1) return refused("GPT header does not stand in the LBA it names");

  // The LBA is compared with the device's size in sectors before it is multiplied, so the byte
  // offset cannot wrap.
  const std::uint64_t array_lba = le64(&header[72]);
  const std::uint32_t entry_count = le32(&header[80]);
  const std::uint32_t entry_size = le32(&header[84]);
  // Zero needs its own test because 0 % 128 is 0. A size of at least 128 keeps the fixed offsets
  // read from each entry, up to the end of the name, inside that entry.
  if (entry_size == 0 || entry_size % ENTRY_UNIT != 0)
    return refused("GPT entry size " + std::to_string(entry_size) + " is not a multiple of 128");
  // Widened first, as the product of two 32-bit values can exceed 32 bits. The limit comes before
  // the allocation and allows 8192 entries of 128 bytes.
  const std::uint64_t array_bytes = std::uint64_t{entry_count} * entry_size;
  if (array_bytes > MAX_GPT_ARRAY_BYTES)
    return refused("GPT partition entry array is larger than 1 MiB");
  // The array may not overlap the MBR or the header, nor reach past the device.
  if (array_lba < 2 || array_lba > device.size() / sector_size ||
      !device.whole().holds(array_lba * sector_size, array_bytes))
    return refused("GPT partition entry array lies outside the image");
  std::vector<std::uint8_t> array(static_cast<std::size_t>(array_bytes));
  if (!device.read(array_lba * sector_size, array))
    return refused("GPT partition entry array cannot be read: " + device.error());
  if (crc32(array) != le32(&header[88]))
    return refused("GPT partition entry array CRC32 does not match");

  GptTable table;
  table.sector_size = sector_size;
  table.entries.reserve(entry_count);
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    const std::uint8_t* e = &array[std::size_t{i} * entry_size];
    GptEntry entry;
    std::copy_n(e, entry.type.size(), entry.type.begin());
    entry.first_lba = le64(&e[32]);
    entry.last_lba = le64(&e[40]);
    entry.name = utf8_name(&e[NAME_OFFSET]);
    // Equal LBAs are a partition of one sector. A single bad entry refuses the whole table, but
    // unused entries are exempt. Whether the range fits the device is left to locate_volume.
    if (!entry.empty() && entry.last_lba < entry.first_lba)
      return refused("GPT entry " + std::to_string(i + 1) + " ends before it starts");
    // Unused entries keep their place because gpt_table numbers partitions by position; dropping
    // one would renumber those after it.
    table.entries.push_back(std::move(entry));
  }
  return table;
}

std::string guid_text(const Guid& g) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // The first three fields are little-endian, the last two are bytes in order.
  static constexpr std::array<int, 16> order = {3, 2, 1,  0,  5,  4,  7,  6,
                                                8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  // i counts bytes of the text and order[i] finds the stored one: A2h A0h D0h EBh at the start is
  // printed as EBD0A0A2. The dashes give groups of 8-4-4-4-12 digits.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const std::uint8_t b = g[static_cast<std::size_t>(order[i])];
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string gpt_type_name(const Guid& type) {
  struct Known {
    std::string_view guid;
    std::string_view name;
  };
  static constexpr Known known[] = {
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "basic data"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
  };
  // Compared as text, so a GUID added to known must be in capitals with dashes, exactly as
  // guid_text writes it, or it never matches.
  const std::string text = guid_text(type);
  for (const Known& k : known)
    if (k.guid == text) return std::string(k.name);
  return "";
}

}  // namespace attrbyte::storage
