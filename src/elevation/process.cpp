/*
 * Starts a program through posix_spawnp with its standard output and standard error sent into two
 * close-on-exec pipes, and keeps the read ends and the pid in a Child. The caller takes the read
 * ends to drain them and polls try_wait until it returns a status. Once the child has been reaped
 * it can no longer be signalled.
 */
#include "elevation/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system.hpp"

// The spawned program inherits this process's environment.
extern char** environ;

namespace elevation {

namespace {

struct Pipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
};

// A close-on-exec pipe.
base::Status open_pipe(Pipe& pipe) {
  int fds[2];
  // If pipe2 fails, the pipe opened earlier is closed as its UniqueFds leave scope.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(platform::errno_error(errno));
  pipe.read = platform::UniqueFd(fds[0]);
  pipe.write = platform::UniqueFd(fds[1]);
  return {};
}

}  // namespace

base::Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  TRY(open_pipe(out));
  TRY(open_pipe(err));

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return base::fail(platform::errno_error(rc));
  // dup2 clears close-on-exec on the copies the child keeps; the originals,
  // and every other descriptor of this process, close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name such as "pkexec".
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(platform::errno_error(rc));

  // The write ends close here as `out` and `err` go out of scope, so the readers see end of file
  // once the child and its heirs close them.
  return Child(pid, std::move(out.read), std::move(err.read));
}

// The moved-from Child counts as reaped, so it never signals the pid.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      reaped_(std::exchange(other.reaped_, true)) {}

int Child::take_stdout() { return out_.release(); }

int Child::take_stderr() { return err_.release(); }

// Once the child is reaped its pid may belong to another process, so no signal is sent.
bool Child::send_signal(int signal) { return !reaped_ && ::kill(pid_, signal) == 0; }

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::fail(platform::errno_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signalled child keeps exited false and the default code.
    exit.signal = WTERMSIG(status);
  }
  return std::optional<ExitStatus>(exit);
}

}  // namespace elevation
