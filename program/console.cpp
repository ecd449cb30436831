#include "program/console.hpp"

#include <stdio.h>  // putc_unlocked: the program writes its console from one thread

#include <cstring>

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

void Console::write(std::span<const std::uint8_t> text) {
  const std::uint8_t* at = text.data();
  const std::uint8_t* const end = at + text.size();
  while (at != end) {
    if (held_cr_) {
      write(*at++);  // the character after a CR decides what the CR was
      continue;
    }
    // The run up to the next CR as it is, in one write.
    const auto* cr =
        static_cast<const std::uint8_t*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
    const std::uint8_t* const run_end = cr != nullptr ? cr : end;
    fwrite_unlocked(at, 1, static_cast<std::size_t>(run_end - at), out_);
    at = run_end;
    if (cr != nullptr) {
      held_cr_ = true;
      ++at;
    }
  }
}

void Console::flush() {
  if (out_ == nullptr) return;
  if (held_cr_) putc_unlocked('\r', out_);
  held_cr_ = false;
  std::fflush(out_);
}

}  // namespace attrbyte::program
