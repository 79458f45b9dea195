// How the file readers (platform::read_regular_file and the installer's
// local copy) open what they read, where a real file system is hard to make
// misbehave on purpose. This binary puts its own read(2) and open(2) in
// front of the C library's:
// - reads of one marked regular file behave as those of a streaming file
//   with nothing more to say (/proc/kmsg once its messages are read): with
//   O_NONBLOCK they answer EAGAIN, without it they would wait forever;
// - opening one marked path first swaps it with another file, as a writer
//   elsewhere may do between a reader's look at the path and its open.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "installer/progress.hpp"
#include "installer/transfer.hpp"
#include "platform/files.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The marked streaming file, by device and inode, while `armed`.
struct Streaming {
  bool armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string pending;         // what it says before it falls silent
  int try_again_answers = 0;   // EAGAIN answers in a row
  bool waited = false;         // read without O_NONBLOCK once silent: would wait forever
  bool spun = false;           // asked again and again without waiting
} streaming;

// Answers given in a row past which the caller is taken to be spinning.
constexpr int SPINNING = 1000;

// The marked path of open(2) and the file it is swapped with just before.
struct Swap {
  std::string path;
  std::string replacement;
} swap_on_open;

bool is_streaming(int fd) {
  if (!streaming.armed) return false;
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == streaming.device && st.st_ino == streaming.inode;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  if (!is_streaming(fd)) return real(fd, buffer, size);
  if (!streaming.pending.empty()) {
    const size_t n = std::min(size, streaming.pending.size());
    std::memcpy(buffer, streaming.pending.data(), n);
    streaming.pending.erase(0, n);
    streaming.try_again_answers = 0;
    return static_cast<ssize_t>(n);
  }
  if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
    streaming.waited = true;  // a real one would never answer: end the test's wait here
    return 0;
  }
  if (++streaming.try_again_answers > SPINNING) {
    streaming.spun = true;
    return 0;
  }
  errno = EAGAIN;
  return -1;
}

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (!swap_on_open.path.empty() && swap_on_open.path == path) {
    swap_on_open.path.clear();
    if (::renameat2(AT_FDCWD, swap_on_open.replacement.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0) return -1;
  }
  return real(path, flags, mode);
}

namespace {

// Marks `file` as a streaming file that says `pending` and then nothing.
class StreamingFile {
 public:
  StreamingFile(const fs::path& file, std::string pending) {
    struct stat st;
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    streaming = Streaming{true, st.st_dev, st.st_ino, std::move(pending)};
  }
  ~StreamingFile() { streaming = Streaming{}; }
  StreamingFile(const StreamingFile&) = delete;
  StreamingFile& operator=(const StreamingFile&) = delete;
};

// What each reader makes of `file`: the content it read (the local copy:
// the copy's), or its error after "!".
std::string read_regular(const fs::path& file) {
  auto read = platform::read_regular_file(file, 1 << 20);
  return read ? *read : "!" + read.error().to_string();
}
std::string read_text(const fs::path& file) {
  auto read = platform::read_text_file(file);
  return read ? *read : "!" + read.error().to_string();
}
std::string copy_package(const fs::path& file) {
  installer::CallbackProgressSink none(nullptr);
  installer::Progress progress(none, "p");
  const fs::path copy = file.parent_path() / "copy";
  auto copied = installer::copy_file_with_progress(file, copy, progress);
  return copied ? test::read_file(copy) : "!" + copied.error().to_string();
}

// A regular file that streams has no end to read to: every reader fails
// with the system's word at once, whether or not something came first,
// instead of waiting for more or asking again without end.
TEST(OpenForReading, AStreamingRegularFileFailsInsteadOfWaiting) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "kmsg", ""));
  struct Reader {
    const char* name;
    std::string (*read)(const fs::path&);
    const char* outcome;
  };
  const Reader readers[] = {
      {"regular file", read_regular, "!Resource temporarily unavailable"},
      {"text file", read_text, "!Resource temporarily unavailable"},
      {"local copy", copy_package, "!The download was interrupted: Resource temporarily unavailable"},
  };
  for (const Reader& reader : readers)
    for (const char* pending : {"", "<6>[    1.000000] said before\n"}) {
      StreamingFile stream(tmp / "kmsg", pending);
      EXPECT_EQ(reader.read(tmp / "kmsg"), reader.outcome) << reader.name;
      EXPECT_FALSE(streaming.waited) << reader.name << " cleared O_NONBLOCK and would wait forever";
      EXPECT_FALSE(streaming.spun) << reader.name << " asked again and again";
    }
}

// The path is looked at, then opened; a writer may put another file in its
// place in between. What is read is always a regular file that was looked
// at: a store replaced meanwhile is read as it is now, and anything else is
// refused as when it was there from the start, without waiting.
TEST(OpenForReading, AFileReplacedBetweenTheLookAndTheOpenIsLookedAtAgain) {
  struct Case {
    std::string replacement;  // "new": a regular file; "fifo", "dir"
    std::string regular;      // read_regular_file's outcome
    std::string copied;       // the local copy's; "{}" stands for the path
  };
  const Case cases[] = {
      {"new", "new content", "new content"},
      {"fifo", "!Not a regular file", "!Failed to read {}: Not a regular file"},
      {"dir", "!Is a directory", "!Failed to read {}: Not a regular file"},
  };
  for (const Case& c : cases)
    for (const auto reader : {read_regular, copy_package}) {
      test::TempDir tmp;
      const fs::path file = tmp / "settings.json", replacement = tmp / c.replacement;
      ASSERT_TRUE(test::write_file(file, "old content"));
      if (c.replacement == "new") {
        ASSERT_TRUE(test::write_file(replacement, "new content"));
      } else if (c.replacement == "fifo") {
        ASSERT_EQ(::mkfifo(replacement.c_str(), 0600), 0);
      } else {
        ASSERT_TRUE(fs::create_directory(replacement));
      }
      swap_on_open = Swap{file.string(), replacement.string()};
      std::string outcome;
      ASSERT_TRUE(test::returns_before_a_writer_comes(file, [&] { outcome = reader(file); }))
          << c.replacement << " waited for a writer";
      EXPECT_TRUE(swap_on_open.path.empty()) << "the path was not opened";
      swap_on_open = Swap{};
      std::string expected = reader == copy_package ? c.copied : c.regular;
      if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
      EXPECT_EQ(outcome, expected) << c.replacement;
    }
}

}  // namespace
