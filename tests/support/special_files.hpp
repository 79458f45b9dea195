// Files that exercise how readers and writers treat what they did not
// expect: a FIFO nobody writes to, and temporary files that a store writer
// left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace test {

// Runs `call` on a thread of its own and answers whether it returned within
// `limit`. When it has not, `fifo` is opened for writing and closed again, so
// that a call blocked on opening or reading it ends; the answer is then
// false. The limit is generous: only a call that waits for a writer misses it.
bool returns_before_a_writer_comes(const std::filesystem::path& fifo, const std::function<void()>& call,
                                   std::chrono::seconds limit = std::chrono::seconds(30));

// A process id that no process has: Linux hands out ids below 2^22.
inline constexpr long NO_SUCH_PROCESS = 4194304;

// The name of a temporary file that a write of the store file `store_name`
// by process `pid` makes (".<store_name>.tmp-<pid>-<n>-<random>").
std::string store_temp_name(std::string_view store_name, long pid);

// Moves the file's modification time `age` into the past (symbolic links
// not followed); false when that fails.
bool set_file_age(const std::filesystem::path& path, std::chrono::system_clock::duration age);

}  // namespace test
