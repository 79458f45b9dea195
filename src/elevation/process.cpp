#include "elevation/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "elevation/private_dir.hpp"

extern char** environ;

namespace elevation {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

base::Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(errno_error(errno));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(errno_error(errno));
  err.read = fds[0];
  err.write = fds[1];

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return base::fail(errno_error(rc));
  // dup2 clears close-on-exec on the copies the child keeps; the originals,
  // and every other descriptor of this process, close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(errno_error(rc));

  Child child(pid, out.read, err.read);
  out.read = -1;
  err.read = -1;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_), reaped_(other.reaped_) {
  other.out_ = -1;
  other.err_ = -1;
  other.reaped_ = true;
}

Child::~Child() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

int Child::take_stdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Child::take_stderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::fail(errno_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return std::optional<ExitStatus>(exit);
}

}  // namespace elevation
