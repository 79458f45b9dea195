// A close(2) interrupted by a signal has closed the descriptor all the same
// on Linux, so the writes that end with one count it as done. This binary
// puts its own close in front of the C library's to answer EINTR.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/atomic_write.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace {

// While set, every close closes the descriptor and then reports EINTR.
std::atomic<bool> interrupt_closes{false};

}  // namespace

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  const int result = real(fd);
  if (result == 0 && interrupt_closes) {
    errno = EINTR;
    return -1;
  }
  return result;
}

namespace {

class InterruptedClose : public ::testing::Test {
 protected:
  void SetUp() override { interrupt_closes = true; }
  void TearDown() override { interrupt_closes = false; }
};

TEST_F(InterruptedClose, CountsAsClosed) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::UniqueFd owned(fd);
  EXPECT_TRUE(owned.close());
  EXPECT_EQ(owned.get(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(InterruptedClose, AnAtomicWriteStillSucceeds) {
  test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  auto written = platform::write_file_atomic(file, "{\"theme\": \"dark\"}\n");
  interrupt_closes = false;
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(test::read_file(file), "{\"theme\": \"dark\"}\n");
}

}  // namespace
