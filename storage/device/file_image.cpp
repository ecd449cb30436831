#include "storage/device/file_image.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // BLKSSZGET
#endif

#include <cerrno>
#include <string>
#include <utility>

#include "storage/volume.hpp"

namespace attrbyte::storage {

namespace {

// Said of the file, not of the entry that a set or a walk's listing asked for.
std::string unwritable(const struct stat& st, int error) {
  return std::string(S_ISBLK(st.st_mode) ? "the device" : "the image file") +
         " cannot be opened for writing: " + errno_text(error);
}

}  // namespace

std::string write_refusal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
    return {};
  const int error = errno;
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY
             ? unwritable(st, error)
             : std::string();
}

FileImage::FileImage(const std::string& path, Access access, std::chrono::milliseconds lock_wait) {
  const bool write = access == Access::WRITE;
  // Gives up on the file: the device stays closed, of size 0, with the reason in error().
  auto refuse = [&](std::string reason) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    error_ = std::move(reason);
  };
  // What the path names is looked at before it is opened for reading or writing: opening some
  // devices acts by itself (a tape rewinds, a watchdog arms), and a FIFO would wait for a writer.
  // The file then opened is the one looked at, reached again through its O_PATH descriptor.
  const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int looked_at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (looked_at < 0) {
    refuse(errno_text(errno));
    return;
  }
  struct stat st {};
  if (::fstat(looked_at, &st) != 0) {
    const int error = errno;
    ::close(looked_at);
    refuse(errno_text(error));
    return;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    ::close(looked_at);
    refuse("not an image file or a block device");
    return;
  }
  do {
    fd_ = ::open(("/proc/self/fd/" + std::to_string(looked_at)).c_str(), flags);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0 && errno == ENOENT) {
    // No /proc: the path once more, taken only if it still names the file looked at.
    struct stat again {};
    fd_ = ::open(path.c_str(), flags);
    if (fd_ >= 0 &&
        (::fstat(fd_, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
      ::close(fd_);
      fd_ = -1;
      errno = ENOENT;
    }
  }
  const int open_error = errno;
  ::close(looked_at);
  if (fd_ < 0) {
    refuse(write ? unwritable(st, open_error) : errno_text(open_error));
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    if (::flock(fd_, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      refuse(errno_text(errno));
      return;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      refuse(LOCKED_REASON);
      return;
    }
    ::usleep(10000);
  }
  if (S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);  // st_size is 0 for a block device
    if (end < 0) {
      refuse(errno_text(errno));
      return;
    }
    size_ = static_cast<std::uint64_t>(end);
#if defined(BLKSSZGET)
    int sector = 0;
    if (::ioctl(fd_, BLKSSZGET, &sector) == 0 && sector > 0)
      sector_size_ = static_cast<std::uint32_t>(sector);
#endif
  }
}

FileImage::~FileImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileImage::fail_with_errno() {
  error_ = errno_text(errno);
  return false;
}

namespace {

// Repeats `io(done)`, one pread or pwrite of the bytes left after the first `done`, until `size`
// bytes have moved: 0, the errno value of a call that failed, or -1 when a call moved nothing.
template <class Io>
int transfer(std::size_t size, Io io) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = io(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool FileImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!whole().holds(offset, out.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  const int error = transfer(out.size(), [&](std::size_t done) {
    return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
  if (error != 0) {
    error_ = error > 0 ? errno_text(error) : "the image is shorter than it was";
    return false;
  }
  bytes_read_ += out.size();
  return true;
}

bool FileImage::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!whole().holds(offset, data.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  unflushed_ = true;
  const int error = transfer(data.size(), [&](std::size_t done) {
    return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
  if (error != 0) {
    error_ = error > 0 ? errno_text(error) : "nothing was written";
    return false;
  }
  return true;
}

bool FileImage::flush() {
  if (fd_ < 0 || !unflushed_) return true;
  if (::fsync(fd_) != 0) return fail_with_errno();
  unflushed_ = false;
  return true;
}

}  // namespace attrbyte::storage
