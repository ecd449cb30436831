#include "machine/memory.hpp"

namespace attrbyte {

Memory::Memory() : bytes_(std::make_unique<std::uint8_t[]>(memory_size)) {}

void Memory::write_bytes(Far at, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); ++i) set_byte(at + static_cast<std::uint16_t>(i), data[i]);
}

void Memory::write_bytes(Far at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    set_byte(at + static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(text[i]));
}

void Memory::fill(Far at, std::uint32_t count, std::uint8_t value) {
  for (std::uint32_t i = 0; i < count; ++i) set_byte(at + static_cast<std::uint16_t>(i), value);
}

void Memory::watch_reads(std::uint32_t first, std::uint32_t last) {
  watching_ = true;
  window_first_ = first;
  window_last_ = last;
  reads_outside_ = 0;
}

}  // namespace attrbyte
