#include "program/console.hpp"

#include <stdio.h>  // putc_unlocked: the program writes its console from one thread

namespace attrbyte::program {

void Console::write(std::uint8_t c) {
  if (held_cr_) {
    held_cr_ = false;
    if (c == '\n') {
      putc_unlocked('\n', out_);
      return;
    }
    putc_unlocked('\r', out_);
  }
  if (c == '\r') {
    held_cr_ = true;
    return;
  }
  putc_unlocked(c, out_);
}

void Console::flush() {
  if (out_ == nullptr) return;
  if (held_cr_) putc_unlocked('\r', out_);
  held_cr_ = false;
  std::fflush(out_);
}

}  // namespace attrbyte::program
