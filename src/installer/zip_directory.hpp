// The central directory of a zip archive, walked by our own reader and
// cross-checked with libzip's view of the same bytes (not part of the
// module's interface).
#pragma once

#include <zip.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace installer {

// An entry as its central-directory record stores it.
struct CentralRecord {
  bool nul_name = false;  // the stored name holds a NUL byte
  std::string_view name;  // the stored name
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
};

struct CentralDirectory {
  std::uint64_t start = 0;  // where the directory begins: the end of the entries' data
  std::vector<CentralRecord> records;
};

// The `count` central-directory records of the archive `bytes`, which
// libzip opened as `archive`: record i is libzip's entry i, its name a view
// into `bytes`. Our walk must see the sizes libzip reads for every entry,
// zip64 values included; entries sorted by local-header offset must not
// overlap one another or the directory, and each local header must agree
// with its central record.
// Errors: "The central directory cannot be read"; "Entry NAME has no local
// header"; "Entry NAME overlaps the central directory"; "Entry NAME overlaps
// entry NAME"; "The local header of NAME disagrees with the central
// directory".
base::Result<CentralDirectory> read_zip_directory(zip_t* archive, std::string_view bytes, std::uint64_t count);

}  // namespace installer
