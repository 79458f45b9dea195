#include "platform/private_dir.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/system.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::uint64_t random_number() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // getrandom only fails before the entropy pool is ready or when
  // interrupted; fall back on something that still differs between calls.
  static std::uint64_t counter = 0;
  auto now = static_cast<std::uint64_t>(fs::file_time_type::clock::now().time_since_epoch().count());
  return now ^ (++counter * 0x9E3779B97F4A7C15ull);
}

}  // namespace

base::Result<PrivateDir> PrivateDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return base::fail(ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string digits = std::to_string(random_number() % 1'000'000'000'000ull);
    digits.insert(0, 12 - digits.size(), '0');
    fs::path candidate = base / (std::string(prefix) + digits);
    if (::mkdir(candidate.c_str(), 0700) == 0) return PrivateDir(std::move(candidate));
    if (errno != EEXIST) return base::fail(errno_error(errno));
  }
  return base::fail(errno_error(EEXIST));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (!path_.empty()) remove_tree(path_);
}

void remove_tree(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A folder without owner access (an archive may set mode 0 or 0555)
    // cannot be emptied by its owner; open them up and try again.
    ec.clear();
    std::error_code inner;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, inner);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(inner) && !it->is_symlink(inner))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, inner);
    }
    fs::remove_all(path, inner);
  } catch (...) {
    // Nothing to report: removal is best effort.
  }
}

}  // namespace platform
