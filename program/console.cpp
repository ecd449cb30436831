#include "program/console.hpp"

namespace attrbyte::program {

void Console::write(std::uint8_t c) {
  if (held_cr_) {
    held_cr_ = false;
    if (c == '\n') {
      std::fputc('\n', out_);
      return;
    }
    std::fputc('\r', out_);
  }
  if (c == '\r') {
    held_cr_ = true;
    return;
  }
  std::fputc(c, out_);
}

void Console::flush() {
  if (out_ == nullptr) return;
  if (held_cr_) std::fputc('\r', out_);
  held_cr_ = false;
  std::fflush(out_);
}

}  // namespace attrbyte::program
