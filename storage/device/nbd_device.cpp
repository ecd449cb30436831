/*
 * Gives block access to a disk served over NBD, through a libnbd loaded at run time. serve()
 * starts a QemuNbd and connects to its socket, connect() takes a URI, and both finish with
 * learn_export(), whose size and block limits the later range checks and rounding rest on. Reads
 * go through a cache filled by block(); writes go to the server and then patch the blocks already
 * cached, so the two agree. The destructor does not flush, so a caller that needs its writes
 * durable calls flush() first. Without ATTRBYTE_NBD, stubs stand in and both factories fail with a
 * reason.
 */
#include "storage/device/nbd_device.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#if ATTRBYTE_NBD
#include <libnbd.h>

#include "storage/shared_library.hpp"
#endif

namespace attrbyte::storage {

// A case-sensitive prefix test, the same with or without libnbd. substr stops at the end of a
// shorter text, so "nbd:" simply compares unequal.
bool is_nbd_uri(std::string_view text) {
  for (const std::string_view scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
    if (text.substr(0, scheme.size()) == scheme) return true;
  return false;
}

#if !ATTRBYTE_NBD

namespace {
constexpr char NOT_BUILT[] =
    "this attrbyte was built without NBD support (libnbd-dev was not installed), which virtual "
    "machines' disks and NBD exports need; install it and build again";
}

bool nbd_supported() {
  return false;
}

std::unique_ptr<NbdDevice> NbdDevice::serve(const DiskChain&, const QemuNbd::Settings&,
                                            std::string& error) {
  error = NOT_BUILT;
  return nullptr;
}
std::unique_ptr<NbdDevice> NbdDevice::connect(const std::string&, std::string& error) {
  error = NOT_BUILT;
  return nullptr;
}
// serve() and connect() hand out no device in this build; the members from here on complete the
// class for the linker.
NbdDevice::~NbdDevice() = default;
bool NbdDevice::read(std::uint64_t, std::span<std::uint8_t>) {
  return false;
}
bool NbdDevice::write(std::uint64_t, std::span<const std::uint8_t>) {
  return false;
}
bool NbdDevice::flush() {
  return true;
}
bool NbdDevice::fail(const char*) {
  return false;
}
const std::vector<std::uint8_t>* NbdDevice::block(std::uint64_t) {
  return nullptr;
}

#else

namespace {

// Reads are made in blocks of this many bytes, and at most CACHED_BLOCKS of them are kept.
constexpr std::uint64_t BLOCK = std::uint64_t{64} * 1024;
// 512 blocks of 64 KiB bound the cached data at 32 MiB per device.
constexpr std::size_t CACHED_BLOCKS = 512;

// The entries of libnbd this program calls, found with dlsym.
struct Library {
  // decltype takes each entry's type from libnbd.h without using the symbol itself, so the program
  // needs the header to build but does not link against the library.
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_error) get_error = nullptr;
  decltype(&nbd_connect_socket) connect_socket = nullptr;
  decltype(&nbd_connect_uri) connect_uri = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_can_flush) can_flush = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;
  decltype(&nbd_get_block_size) get_block_size = nullptr;
};

// The library, loaded once per run; nullptr with the reason in `error` when it cannot be.
const Library* library(std::string& error) {
  static Library loaded;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failed load is not tried again: later calls report the reason
    // kept in `failure`.
    tried = true;
    void* handle = open_shared_library("libnbd.so.0", "libnbd", "libnbd0", failure);
    if (handle != nullptr) {
      Library& l = loaded;
      // One missing entry fails the whole load, which lets the rest of the code call through these
      // pointers without testing them.
      const bool all = find_symbol(handle, "nbd_create", l.create) &&
                       find_symbol(handle, "nbd_close", l.close) &&
                       find_symbol(handle, "nbd_get_error", l.get_error) &&
                       find_symbol(handle, "nbd_connect_socket", l.connect_socket) &&
                       find_symbol(handle, "nbd_connect_uri", l.connect_uri) &&
                       find_symbol(handle, "nbd_get_size", l.get_size) &&
                       find_symbol(handle, "nbd_is_read_only", l.is_read_only) &&
                       find_symbol(handle, "nbd_can_flush", l.can_flush) &&
                       find_symbol(handle, "nbd_pread", l.pread) &&
                       find_symbol(handle, "nbd_pwrite", l.pwrite) &&
                       find_symbol(handle, "nbd_flush", l.flush) &&
                       find_symbol(handle, "nbd_shutdown", l.shutdown) &&
                       find_symbol(handle, "nbd_get_block_size", l.get_block_size);
      if (!all) failure = "libnbd is too old: it lacks entries this program calls";
      // The handle stays open for the whole run.
    }
  }
  if (!failure.empty()) {
    error = failure;
    return nullptr;
  }
  return &loaded;
}

// libnbd's reason for the last failure, in lower case and without the entry's name
// ("nbd_pwrite: ").
std::string last_error(const Library& l) {
  const char* text = l.get_error();
  std::string reason = text == nullptr ? "unknown error" : text;
  // Only a leading entry name is cut: "nbd_pwrite: Invalid argument" has its colon at 10, loses 12
  // characters and ends as "invalid argument". Later colons in the reason stay.
  if (const std::size_t colon = reason.find(": ");
      reason.rfind("nbd_", 0) == 0 && colon != std::string::npos)
    reason.erase(0, colon + 2);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

const Library& loaded() {
  std::string ignored;
  return *library(ignored);  // only called on a device, made after the library was loaded
}

}  // namespace

bool nbd_supported() {
  return true;
}

std::unique_ptr<NbdDevice> NbdDevice::serve(const DiskChain& chain,
                                            const QemuNbd::Settings& settings, std::string& error) {
  // The server is started first: it takes about as long to start as libnbd takes to load, and
  // the two overlap.
  std::unique_ptr<NbdDevice> device(new NbdDevice);
  device->server_ = std::make_unique<QemuNbd>();
  const int socket = device->server_->start(chain, settings, error);
  // Returning drops the device, whose destructor still stops the server; with handle_ null it
  // makes no libnbd call.
  if (socket < 0) return nullptr;
  const Library* l = library(error);
  if (l == nullptr) {
    ::close(socket);
    return nullptr;
  }
  device->handle_ = l->create();
  if (device->handle_ == nullptr) {
    ::close(socket);
    error = device->server_->failure(last_error(*l));
    return nullptr;
  }
  // The handle owns the socket from here, also when the connection fails.
  if (l->connect_socket(device->handle_, socket) != 0) {
    // Copied before the close, because libnbd keeps the text only until its next call on this
    // thread.
    const std::string reason = last_error(*l);
    l->close(device->handle_);
    // Null keeps the destructor from shutting down and closing the same handle again.
    device->handle_ = nullptr;
    error = device->server_->failure("qemu-nbd cannot serve it: " + reason);
    return nullptr;
  }
  if (!device->learn_export("qemu-nbd cannot serve it: ", error)) return nullptr;
  return device;
}

std::unique_ptr<NbdDevice> NbdDevice::connect(const std::string& uri, std::string& error) {
  const Library* l = library(error);
  if (l == nullptr) return nullptr;
  std::unique_ptr<NbdDevice> device(new NbdDevice);
  device->handle_ = l->create();
  // A handle that was created but did not connect stays in the device, and the destructor closes
  // it after last_error has been read.
  if (device->handle_ == nullptr || l->connect_uri(device->handle_, uri.c_str()) != 0) {
    error = "cannot reach the export: " + last_error(*l);
    return nullptr;
  }
  if (!device->learn_export("cannot reach the export: ", error)) return nullptr;
  return device;
}

NbdDevice::~NbdDevice() {
  if (handle_ != nullptr) {
    const Library& l = loaded();
    l.shutdown(handle_, 0);
    l.close(handle_);
  }
  // A server of its own ends once its client has gone; waited for here.
  if (server_) server_->stop();
}

bool NbdDevice::learn_export(const char* failing, std::string& error) {
  const Library& l = loaded();
  const std::int64_t size = l.get_size(handle_);
  if (size < 0) {
    error = failing + last_error(l);
    return false;
  }
  size_ = static_cast<std::uint64_t>(size);
  read_only_ = l.is_read_only(handle_) == 1;
  const std::int64_t minimum = l.get_block_size(handle_, LIBNBD_SIZE_MINIMUM);
  // 0 (the server named no minimum) and -1 (the call failed) leave min_block_ at its initial
  // value, so write() can divide by it.
  if (minimum > 1 && static_cast<std::uint64_t>(minimum) <= BLOCK) min_block_ = minimum;
  return true;
}

bool NbdDevice::fail(const char* what) {
  error_ = std::string(what) + ": " + last_error(loaded());
  return false;
}

const std::vector<std::uint8_t>* NbdDevice::block(std::uint64_t index) {
  // The pointer returned is good only until the next call, which may empty the cache; read()
  // copies out of it before asking for another block.
  if (const auto found = cache_.find(index); found != cache_.end()) return &found->second;
  if (cache_.size() >= CACHED_BLOCKS) cache_.clear();
  const std::uint64_t start = index * BLOCK;
  // The disk's last block may be short: with a size of 100000, block 1 starts at 65536 and holds
  // 34464 bytes. The index must lie within the disk or the subtraction wraps; read() ensures it by
  // checking its range first.
  std::vector<std::uint8_t> bytes(std::min(BLOCK, size_ - start));
  ++requests_;
  if (loaded().pread(handle_, bytes.data(), bytes.size(), start, 0) != 0) {
    fail("the disk cannot be read");
    return nullptr;
  }
  // Reached only after a successful read, so a failed block is never cached and is requested again
  // next time.
  return &cache_.emplace(index, std::move(bytes)).first->second;
}

bool NbdDevice::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!whole().holds(offset, out.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  // Each turn copies what one block can give: 1000 bytes at 65000 take 536 from block 0, then 464
  // from the start of block 1.
  for (std::size_t done = 0; done < out.size();) {
    const std::uint64_t at = offset + done;
    const std::vector<std::uint8_t>* bytes = block(at / BLOCK);
    if (bytes == nullptr) return false;
    const std::size_t from = static_cast<std::size_t>(at % BLOCK);
    const std::size_t n = std::min(out.size() - done, bytes->size() - from);
    std::memcpy(out.data() + done, bytes->data() + from, n);
    done += n;
  }
  bytes_read_ += out.size();
  return true;
}

bool NbdDevice::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!whole().holds(offset, data.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  if (read_only_) {
    error_ = "the export is read-only";
    return false;
  }
  // A server may take writes only of whole blocks of its own size (VHDX: 4 KiB): the bytes
  // around those written are read and written back as they are.
  const std::uint64_t start = offset / min_block_ * min_block_;
  // With a 4096-byte minimum, 100 bytes at 5000 become the range 4096 to 8192, and the data lands
  // 904 bytes into it. The end is capped at the disk's size, which need not be a multiple of the
  // minimum.
  const std::uint64_t end =
      std::min(size_, (offset + data.size() + min_block_ - 1) / min_block_ * min_block_);
  std::vector<std::uint8_t> whole_blocks;
  std::span<const std::uint8_t> sent = data;
  if (start != offset || end != offset + data.size()) {
    whole_blocks.resize(end - start);
    // When this fails nothing has been sent, so the disk and unflushed_ are as before.
    if (!read(start, whole_blocks)) return false;
    std::memcpy(whole_blocks.data() + (offset - start), data.data(), data.size());
    sent = whole_blocks;
  }
  // Set before the request, since a write that fails may still have changed part of the disk.
  unflushed_ = true;
  ++requests_;
  if (loaded().pwrite(handle_, sent.data(), sent.size(), start, 0) != 0) {
    cache_.clear();  // what reached the disk is not known
    return fail("the disk cannot be written");
  }
  // Only blocks already cached are patched; others are fetched when next read. 8192 bytes at 61440
  // touch two blocks, 4096 bytes at the end of block 0 and 4096 at the start of block 1.
  for (std::size_t done = 0; done < sent.size();) {
    const std::uint64_t at = start + done;
    const std::size_t from = static_cast<std::size_t>(at % BLOCK);
    const std::size_t n =
        std::min<std::size_t>(sent.size() - done, static_cast<std::size_t>(BLOCK) - from);
    if (const auto found = cache_.find(at / BLOCK); found != cache_.end())
      std::memcpy(found->second.data() + from, sent.data() + done, n);
    done += n;
  }
  return true;
}

bool NbdDevice::flush() {
  if (!unflushed_ || handle_ == nullptr) return true;
  // Every entry was found when the library was loaded, before any device could exist.
  const Library& l = loaded();
  // A server that does not offer flush is sent no request, and the call still succeeds.
  if (l.can_flush(handle_) == 1) {  // NOLINT(clang-analyzer-core.CallAndMessage)
    ++requests_;
    if (l.flush(handle_, 0) != 0)  // NOLINT(clang-analyzer-core.CallAndMessage)
      return fail("the changes cannot be made durable");
  }
  // Not reached when the flush fails, so a later call tries again.
  unflushed_ = false;
  return true;
}

#endif

}  // namespace attrbyte::storage
