#include "base/stderr_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.hpp"

namespace {

// Line `i` of thread `t`: its name, then filler up to a length that runs
// from empty to more than a pipe holds at once (so some writes come back
// partial and must go on).
std::string line_of(int t, int i) {
  const std::string name = std::to_string(t) + "/" + std::to_string(i) + ":";
  const std::size_t lengths[] = {0, 10, 4000, 5000, 70000, 150000};
  return name + std::string(lengths[static_cast<std::size_t>(i) % std::size(lengths)], static_cast<char>('a' + t));
}

TEST(StderrLine, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  constexpr int threads = 8, each = 30;
  test::StderrPipe caught;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < each; ++i) base::write_stderr_line(line_of(t, i));
    });
  for (auto& t : pool) t.join();
  const std::string text = caught.finish();

  std::map<int, int> next;  // thread -> index of its next line
  int lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output does not end with a line feed";
    const std::string got = text.substr(at, end - at);
    const int t = std::atoi(got.c_str());
    ASSERT_TRUE(t >= 0 && t < threads) << got.substr(0, 40);
    ASSERT_EQ(got, line_of(t, next[t])) << "line " << lines << " starts " << got.substr(0, 40);
    ++next[t];
    at = end + 1;
  }
  EXPECT_EQ(lines, threads * each);
}

TEST(StderrLine, AnEmptyLineIsALineFeed) {
  test::StderrPipe caught;
  base::write_stderr_line("");
  base::write_stderr_line("x");
  EXPECT_EQ(caught.finish(), "\nx\n");
}

}  // namespace
