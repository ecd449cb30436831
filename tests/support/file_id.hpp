// Which file a descriptor or a path names, for tests that must tell the file a call reached.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

namespace attrbyte::testing {

using FileId = std::pair<dev_t, ino_t>;

inline FileId id_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// The entry itself, a link not followed.
inline FileId id_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

}  // namespace attrbyte::testing
