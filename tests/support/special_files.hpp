// A FIFO nobody writes to, for readers that must not wait for one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace test {

// Runs `call` on a thread of its own and answers whether it returned within
// `limit`. When it has not, `fifo` is opened for writing and closed again, so
// that a call blocked on opening or reading it ends; the answer is then
// false. The limit is generous: only a call that waits for a writer misses it.
bool returns_before_a_writer_comes(const std::filesystem::path& fifo, const std::function<void()>& call,
                                   std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace test
