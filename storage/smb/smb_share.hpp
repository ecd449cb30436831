// An SMB share (or a directory in it) as a DOS drive, through libsmbclient, Samba's client library.
//
// The library is loaded with dlopen when the drive is first used, never by a run without an SMB
// drive: it pulls in about a hundred shared libraries. The program is built with this file only
// where the library's header was found (ATTRBYTE_SMB).
//
// Get: the attributes the server reports, 01h, 02h, 04h, 10h and 20h of them; 80h ("normal") is
// no bit of the byte, so a file with none shows 00. libsmbclient hands a file's attributes over as
// a POSIX mode built from them (no write bit: read only; the execute bits of owner, group and
// others: archive, system and hidden), for "system.dos_attr.mode" and stat alike; a directory's
// mode keeps only read only and 10h, so a directory's attributes come from its parent's listing,
// which carries the server's own value. Set: only 01h, 02h, 04h and 20h; a directory keeps 10h
// and the bits above FFh that the server reports are kept; the value is written through
// "system.dos_attr.mode". Names are looked up by the server, as it looks them up (ignoring case on
// Windows and on Samba's default shares).
//
// One connection per drive and run: the library keeps the connection it makes for the first call
// and reuses it for every later one, or a new one once the server has closed it. Every call runs on
// a thread of its own and is waited for at most the timeout; a call that does not end in time
// fails, and so does every later one on the drive, which is never touched again. While a walk runs
// the command on a directory's entries, which the directory's listing answers, the listing it is
// expected to ask for next is read there.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "storage/smb/smb_url.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// Overwrites the `size` bytes at `bytes`, which held a password, in writes that the compiler keeps
// although the memory is about to be freed.
void wipe_secret(char* bytes, std::size_t size);

// Who logs on, and with what password; the password's bytes are overwritten when it goes.
class SmbCredentials {
 public:
  SmbCredentials() = default;
  SmbCredentials(const SmbCredentials&) = delete;
  SmbCredentials& operator=(const SmbCredentials&) = delete;
  SmbCredentials(SmbCredentials&& other) noexcept;
  SmbCredentials& operator=(SmbCredentials&& other) noexcept;
  ~SmbCredentials() { wipe(); }

  std::string domain;
  std::string user;
  void set_password(std::string_view password);
  bool has_password() const { return has_password_; }
  const std::string& password() const { return password_; }
  void wipe();

 private:
  std::string password_;
  bool has_password_ = false;
};

struct SmbSettings {
  int timeout_ms = 5000;
};

// Whether this build can reach SMB shares at all.
bool smb_supported();

// A drive on the share `location`, logged on with `credentials`.
std::unique_ptr<Volume> open_smb_share(const SmbLocation& location, SmbCredentials credentials,
                                       const SmbSettings& settings);

// The decoded attributes of the mode libsmbclient reports for an entry (see above): the byte's
// bits 01h, 02h, 04h, 10h and 20h; a directory's as far as its mode carries them (01h and 10h).
std::uint16_t attributes_from_mode(unsigned mode);

}  // namespace attrbyte::storage
