// The console on a POSIX host: characters go to a stream as they are, except that the CR LF which
// ends each line becomes the host's newline (LF).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace attrbyte::program {

class Console {
 public:
  // Without a stream (nullptr) every character is dropped: the output forms made for scripts
  // print results of their own.
  explicit Console(std::FILE* out) : out_(out) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console() { flush(); }

  void put(std::uint8_t c) {
    if (out_ != nullptr) write(c);
  }
  void put(std::span<const std::uint8_t> text) {
    if (out_ != nullptr) write(text);
  }
  // Writes a CR still held back (one that no LF followed) and flushes the stream.
  void flush();

 private:
  void write(std::uint8_t c);
  void write(std::span<const std::uint8_t> text);

  std::FILE* out_;
  bool held_cr_ = false;
};

}  // namespace attrbyte::program
