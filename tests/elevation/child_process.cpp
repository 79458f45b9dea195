// Test code run in a child process.
#include "child_process.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace elevation_test {

// A body that gives none is sent as the single byte "\x01", so the parent can tell none from empty
// text. Real text that is exactly that byte also comes back as none.
std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& body) {
  static constexpr std::string_view kNone = "\x01";
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // If fork fails, the parent still closes the write end, reads end-of-file at once, and only then
  // returns none.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body().value_or(std::string(kNone));
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // End-of-file comes only once the child exits, which is why the parent closes its own write end
  // first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0) return std::nullopt;
  int status = 0;
  // The child is reaped, retrying on EINTR, but its status is never looked at.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (text == kNone) return std::nullopt;
  return text;
}

std::optional<std::string> with_group_file(const std::filesystem::path& group_file,
                                           const std::function<std::optional<std::string>()>& body) {
  return in_child([&]() -> std::optional<std::string> {
    // The recursive private remount of "/" keeps the bind mount from spreading back out of the new
    // namespace. Any failing step gives none.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return std::nullopt;
    return body();
  });
}

}  // namespace elevation_test
