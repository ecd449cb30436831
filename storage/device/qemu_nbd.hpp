// A qemu-nbd of this program's own, serving one disk for the run.
//
// It is started on a listening socket made here (passed as systemd passes one, LISTEN_FDS), to
// which this program is already connected before it starts: the socket's name lives only in a
// private folder for the moment between bind and connect, so no other program can reach the
// server, and nothing is left in the file system. It dies with this program (PR_SET_PDEATHSIG),
// ends by itself once this program disconnects, and is waited for. What it writes on its stderr
// is kept, to become the reason when it fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "storage/device/disk_format.hpp"

namespace attrbyte::storage {

class QemuNbd {
 public:
  struct Settings {
    bool writable = false;
    // Read a disk that another program (a running virtual machine) holds, without its lock.
    bool share = false;
  };

  QemuNbd() = default;
  QemuNbd(const QemuNbd&) = delete;
  QemuNbd& operator=(const QemuNbd&) = delete;
  // Kills the server if it still runs, and waits for it.
  ~QemuNbd();

  // Starts the server for `chain` (checked by inspect_disk). Returns the socket connected to
  // it, or -1 with the reason in `error`.
  int start(const DiskChain& chain, const Settings& settings, std::string& error);
  // Waits a few seconds for the server to end (it ends once its client has gone), then kills it.
  // Returns what it said on stderr, the reason when it failed.
  std::string stop();
  // What the server's stderr says went wrong, made a reason; `fallback` when it said nothing.
  std::string failure(const std::string& fallback);

  // qemu-nbd's options that describe `chain`, each backing file named rather than read from
  // the image's header (for tests).
  static std::string image_options(const DiskChain& chain, const Settings& settings);

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string said_;
  std::string options_;
};

// The reason a set on a disk that a running virtual machine holds is refused.
inline constexpr char HELD_BY_VM[] = "in use by another program (a running virtual machine?)";

}  // namespace attrbyte::storage
