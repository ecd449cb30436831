// The libraries a run loads only when it needs them (libsmbclient for SMB drives, libnbd for
// virtual machines' disks), so that the statically linked program is never linked against them.
#pragma once

#include <dlfcn.h>

#include <string>

namespace attrbyte::storage {

// Opens the library `soname` for the rest of the run. nullptr, with `failure` set to "LIBRARY
// cannot be loaded (package PACKAGE): why", when it cannot be.
inline void* open_shared_library(const char* soname, const char* library, const char* package,
                                 std::string& failure) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    failure = std::string(library) + " cannot be loaded (package " + package +
              "): " + (text == nullptr ? "unknown error" : text);
  }
  return handle;
}

// Finds the function `name` of the library `handle` as the type of `entry`.
template <typename F>
bool find_symbol(void* handle, const char* name, F& entry) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  // POSIX guarantees that a function's address survives the trip through void*.
  entry = reinterpret_cast<F>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return true;
}

}  // namespace attrbyte::storage
