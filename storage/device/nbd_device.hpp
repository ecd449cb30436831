// A disk reached over NBD, through libnbd: a virtual machine's disk served by a qemu-nbd of this
// program's own (qemu_nbd.hpp), or an export that a server already offers (nbd://HOST/EXPORT,
// nbds:// with TLS, nbd+unix:///EXPORT?socket=PATH).
//
// libnbd brings gnutls, libxml2 and ICU, which a run that reads only local files should not
// load: it is loaded with dlopen when the first such disk is opened. Reads go through a cache of
// aligned blocks (each request is a round trip to the server); writes go through at once and
// keep the cache current.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/device/qemu_nbd.hpp"

struct nbd_handle;

namespace attrbyte::storage {

// Whether this program was built with libnbd's header, and so can reach NBD disks at all.
bool nbd_supported();
// Whether `text` is an NBD URI (nbd://, nbds://, nbd+unix://, nbds+unix://).
bool is_nbd_uri(std::string_view text);

class NbdDevice final : public ImageDevice {
 public:
  // The disk `chain` names, served by a qemu-nbd started for it; nullptr with `error`.
  static std::unique_ptr<NbdDevice> serve(const DiskChain& chain, const QemuNbd::Settings& settings,
                                          std::string& error);
  // The export at `uri`; nullptr with `error`.
  static std::unique_ptr<NbdDevice> connect(const std::string& uri, std::string& error);
  // Disconnects, and waits for a server of its own to end.
  ~NbdDevice() override;

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool flush() override;
  // The server refuses writes.
  bool read_only() const { return read_only_; }
  // Requests sent to the server, for tests.
  std::uint64_t requests() const { return requests_; }

 private:
  NbdDevice() = default;
  bool fail(const char* what);
  // The export's size, whether it is read-only and its smallest block, from the server the
  // handle reached; false, with `failing` and libnbd's reason in `error`, where it tells none.
  bool learn_export(const char* failing, std::string& error);
  // The cached block `index`, read from the server when it is not cached; nullptr on failure.
  const std::vector<std::uint8_t>* block(std::uint64_t index);

  nbd_handle* handle_ = nullptr;
  std::unique_ptr<QemuNbd> server_;
  std::uint64_t size_ = 0;
  std::uint64_t min_block_ = 1;  // the server's smallest block (a write is of whole ones)
  bool read_only_ = false;
  bool unflushed_ = false;
  std::uint64_t requests_ = 0;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> cache_;
};

}  // namespace attrbyte::storage
