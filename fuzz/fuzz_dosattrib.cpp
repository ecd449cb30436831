// The Samba attribute blob decoder on any bytes: it either reads a record or says why not, never
// both; what it writes, it reads back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/host/dosattrib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attrbyte::storage;
  const DecodedDosAttrib decoded = decode_dosattrib(std::span<const std::uint8_t>(data, size));
  if (decoded.problem.empty() == !decoded) std::abort();
  if (decoded) {
    const std::uint64_t create = decoded->create_time.value_or(0);
    const auto blob = encode_dosattrib_v5(decoded->attributes, create);
    const DecodedDosAttrib again = decode_dosattrib(blob);
    if (!again || again->version != 5 || again->attributes != decoded->attributes ||
        again->create_time != create)
      std::abort();
  }
  return 0;
}
