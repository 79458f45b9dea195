// What the install script leaves behind: a bundle that root owns, every entry
// but a symbolic link (whose mode means nothing) mode 0755, checked where the
// tests run as root (elsewhere the stand-in agent cannot give anything to
// root).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace test {

inline void expect_placed_as_root(const std::filesystem::path& bundle) {
  if (::geteuid() != 0) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << entry.path();
    EXPECT_EQ(st.st_gid, 0u) << entry.path();
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    }
  }
}

}  // namespace test
