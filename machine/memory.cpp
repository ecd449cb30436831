#include "machine/memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace attrbyte {

namespace {

// The first memory a process makes lives in its zero-filled data: the kernel hands those pages
// over zeroed as they are first touched, as calloc's do, without the map and unmap that a
// megabyte from the heap costs (most processes make one and hold it to the end). It is never
// handed out again, since it is no longer zero once used.
alignas(4096) std::uint8_t first_memory[memory_size];
std::atomic<bool> first_memory_taken{false};

std::uint8_t* zeroed_megabyte() {
  if (!first_memory_taken.exchange(true, std::memory_order_relaxed)) return first_memory;
  // calloc hands out zeroed pages that are only touched when used: a short run does not pay for
  // clearing the whole megabyte.
  return static_cast<std::uint8_t*>(std::calloc(memory_size, 1));
}

}  // namespace

Memory::Memory() : bytes_(zeroed_megabyte()) {
  if (!bytes_) throw std::bad_alloc();
}

void Memory::Free::operator()(std::uint8_t* p) const {
  if (p != first_memory) std::free(p);
}

namespace {

// The bytes from `at` that lie before the offset wraps inside the segment and before the linear
// address wraps at 1 MiB: a run that can be copied in one piece.
std::uint32_t straight_run(Far at, std::uint32_t wanted) {
  const std::uint32_t to_segment_end = 0x10000u - at.offset;
  const std::uint32_t to_memory_end = memory_size - at.linear();
  return std::min({wanted, to_segment_end, to_memory_end});
}

}  // namespace

void Memory::write_wrapping(Far at, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const Far here = at + static_cast<std::uint16_t>(done);
    const std::uint32_t run = straight_run(
        here, static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, memory_size)));
    std::memcpy(bytes_.get() + here.linear(), data.data() + done, run);
    done += run;
  }
}

void Memory::write_bytes(Far at, std::string_view text) {
  write_bytes(at, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
}

void Memory::fill_wrapping(Far at, std::uint32_t count, std::uint8_t value) {
  std::uint32_t done = 0;
  while (done < count) {
    const Far here = at + static_cast<std::uint16_t>(done);
    const std::uint32_t run = straight_run(here, count - done);
    std::memset(bytes_.get() + here.linear(), value, run);
    done += run;
  }
}

void Memory::read_wrapping(Far at, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const Far here = at + static_cast<std::uint16_t>(done);
    const std::uint32_t run = straight_run(
        here, static_cast<std::uint32_t>(std::min<std::size_t>(out.size() - done, memory_size)));
    if (watching_) watch_run(here.linear(), run);
    std::memcpy(out.data() + done, bytes_.get() + here.linear(), run);
    done += run;
  }
}

std::uint32_t Memory::find_wrapping(Far at, std::uint32_t limit, std::uint8_t value) const {
  std::uint32_t done = 0;
  while (done < limit) {
    const Far here = at + static_cast<std::uint16_t>(done);
    const std::uint32_t run = straight_run(here, limit - done);
    const std::uint8_t* const first = bytes_.get() + here.linear();
    const void* const found = std::memchr(first, value, run);
    const std::uint32_t looked =
        found != nullptr
            ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(found) - first) + 1
            : run;
    if (watching_) watch_run(here.linear(), looked);
    if (found != nullptr) return done + looked - 1;
    done += run;
  }
  return limit;
}

void Memory::watch_run(std::uint32_t linear, std::uint32_t count) const {
  // The run is [linear, linear + count); the window is [window_first_, window_last_].
  const std::uint64_t first = linear;
  const std::uint64_t end = first + count;
  std::uint64_t inside = 0;
  if (window_first_ <= window_last_) {
    const std::uint64_t from = std::max<std::uint64_t>(first, window_first_);
    const std::uint64_t to = std::min<std::uint64_t>(end, std::uint64_t{window_last_} + 1);
    if (to > from) inside = to - from;
  }
  reads_outside_ += count - inside;
}

void Memory::watch_reads(std::uint32_t first, std::uint32_t last) {
  watching_ = true;
  window_first_ = first;
  window_last_ = last;
  reads_outside_ = 0;
}

}  // namespace attrbyte
