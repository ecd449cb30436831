#include "machine/memory.hpp"

#include <cstdlib>
#include <new>

namespace attrbyte {

// calloc hands out zeroed pages that are only touched when used: a short run does not pay for
// clearing the whole megabyte.
Memory::Memory() : bytes_(static_cast<std::uint8_t*>(std::calloc(memory_size, 1))) {
  if (!bytes_) throw std::bad_alloc();
}

void Memory::Free::operator()(std::uint8_t* p) const {
  std::free(p);
}

void Memory::write_bytes(Far at, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); ++i)
    set_byte(at + static_cast<std::uint16_t>(i), data[i]);
}

void Memory::write_bytes(Far at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    set_byte(at + static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(text[i]));
}

void Memory::fill(Far at, std::uint32_t count, std::uint8_t value) {
  for (std::uint32_t i = 0; i < count; ++i)
    set_byte(at + static_cast<std::uint16_t>(i), value);
}

void Memory::watch_reads(std::uint32_t first, std::uint32_t last) {
  watching_ = true;
  window_first_ = first;
  window_last_ = last;
  reads_outside_ = 0;
}

}  // namespace attrbyte
