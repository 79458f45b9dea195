#include "elevation/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/exit_guard.hpp"
#include "base/text.hpp"
#include "elevation/location.hpp"
#include "platform/files.hpp"
#include "platform/private_dir.hpp"
#include "platform/system.hpp"

namespace elevation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallScript = R"SH(
set -e
# pkexec keeps the caller's umask: nothing made here may be writable by
# group or others, not even before the final chown and chmod.
umask 022
SOURCE="$1"
INSTALL_ROOT="$2"
BUNDLE_NAME="$3"
OWNER_GROUP="$4"
MARKER="$5"
# The marker is touched only after the administrator prompt succeeded, so the
# application can tell "waiting for approval" apart from the privileged copy.
touch "$MARKER"
TARGET="$INSTALL_ROOT/$BUNDLE_NAME"
BACKUP="$TARGET.vlr-backup"

restore() {
  if [ -d "$BACKUP" ]; then
    rm -rf "$TARGET"
    mv "$BACKUP" "$TARGET"
  fi
}
trap restore EXIT

mkdir -p "$INSTALL_ROOT"
rm -rf "$BACKUP"
if [ -d "$TARGET" ]; then
  mv "$TARGET" "$BACKUP"
fi

cp -R "$SOURCE" "$TARGET"

if [ "$(id -u)" -eq 0 ]; then
  chown -R "root:${OWNER_GROUP}" "$TARGET"
  chmod -R 755 "$TARGET"
fi

# Downloaded artifacts on macOS carry a quarantine flag that stops the host
# from loading them; Linux has no equivalent attribute.
if [ "$(uname)" = "Darwin" ]; then
  xattr -dr com.apple.quarantine "$TARGET" 2>/dev/null || true
fi

rm -rf "$BACKUP"
trap - EXIT
)SH";

constexpr std::string_view kUninstallScript = R"SH(
set -e
touch "$3"
TARGET="$1/$2"
rm -rf "$TARGET"
)SH";

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Passes of the wait from the SIGTERM of a command ended before its approval
// to its SIGKILL: a second.
constexpr int kPassesBeforeKill = 20;

// Set once the program ends (stop_prompts).
std::atomic<bool> prompts_stopped{false};

// Placements and removals of one bundle path run one at a time: both use the
// bundle's backup folder, and the second would race the first on it.
class BundleLocks {
 public:
  class Guard {
   public:
    Guard(BundleLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { owner_.release(key_); }

   private:
    BundleLocks& owner_;
    std::string key_;
  };

  std::unique_ptr<Guard> acquire(std::string key) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return std::make_unique<Guard>(*this, std::move(key));
  }

 private:
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    released_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

BundleLocks& bundle_locks() {
  static BundleLocks locks;
  return locks;
}

std::string bundle_key(const fs::path& install_root, std::string_view bundle_name) {
  std::string root = install_root.lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root + "/" + std::string(bundle_name);
}

base::Status write_script(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::fail(platform::errno_error(errno));
  TRY(platform::write_all(fd.get(), text.data(), text.size()));
  return fd.close();
}

base::Status judge(const CommandOutput& output) {
  if (output.status.success()) return {};
  if (output.status.exited && output.status.code == 126) return base::fail("The administrator prompt was cancelled");
  if (base::to_lower(output.stderr_text).find("dismiss") != std::string::npos)
    return base::fail("The administrator prompt was cancelled");
  return base::fail(fail_with_output(output.stderr_text));
}

// One privileged run: working folder, script, `pkexec /bin/sh script args...`,
// the wait, and the verdict. `guard` holds the end of the program back
// while it runs; once the script has begun, for as long as it takes, and
// for the caller's work around the run too (the record of what the script
// did): the script goes on as root whatever this process does.
base::Status run_privileged(base::ExitGuard& guard, std::string_view script,
                            const std::vector<std::string>& script_args, const std::function<void()>& on_started) {
  if (prompts_stopped) return base::fail("The application is closing");
  platform::PrivateDir work = TRY(platform::PrivateDir::create("vlr-elevation-"));
  fs::path script_path = work / "install.sh";
  TRY(write_script(script_path, script));
  fs::path marker = work / "started";

  std::vector<std::string> args{"/bin/sh", script_path.string()};
  args.insert(args.end(), script_args.begin(), script_args.end());
  args.push_back(marker.string());

  Child child = TRY_CTX(Child::spawn("pkexec", args), "Failed to request administrator privileges");
  // Once the program ends, a command still waiting for approval is ended.
  // Approved in the meantime, pkexec is root and no longer takes the signal:
  // the script it runs must change nothing. The marker becomes a link into a
  // folder that does not exist, so the script's first command, the marker's
  // creation, fails (and the marker is never seen), and the script goes, so
  // a pkexec that has not opened it yet finds nothing to run. The working
  // folder itself stays, the user's, until the command has ended: pkexec's
  // command line shows its name, which another account could otherwise take
  // and fill with a script of its own. A marker already there means the
  // approved script has begun: it is left to its end.
  auto end_now = [&] {
    if (!prompts_stopped) return false;
    if (::symlink((work / "closed" / "started").c_str(), marker.c_str()) != 0 && errno == EEXIST) return false;
    ::unlink(script_path.c_str());
    return true;
  };
  auto started = [&] {
    guard.last();
    if (on_started) on_started();
  };
  CommandOutput output = TRY(collect_output(std::move(child), marker, started, end_now));
  if (output.ended && !output.status.success())
    return base::fail(base::Error("The application was closed while the prompt was open")
                          .context("The administrator prompt was cancelled"));
  return judge(output);
}

}  // namespace

void stop_prompts() { prompts_stopped = true; }

void resume_prompts() { prompts_stopped = false; }

std::string_view install_script() { return kInstallScript; }
std::string_view uninstall_script() { return kUninstallScript; }

std::string read_pipe(int fd) {
  if (fd < 0) return {};
  const platform::UniqueFd pipe(fd);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return {};
  return text;
}

base::Error fail_with_output(std::string_view stderr_text) {
  std::string_view trimmed = base::trim(stderr_text);
  if (trimmed.empty()) return base::Error("The privileged command failed");
  return base::Error(std::string(trimmed));
}

base::Result<CommandOutput> collect_output(Child child, const fs::path& marker,
                                           const std::function<void()>& on_started,
                                           const std::function<bool()>& end_now) {
  struct Drained {
    std::string text;
  };
  auto out = std::make_shared<Drained>();
  auto err = std::make_shared<Drained>();
  auto drain = [](std::shared_ptr<Drained> into, int fd) {
    try {
      into->text = read_pipe(fd);
    } catch (...) {
      into->text.clear();
    }
  };

  std::thread out_reader, err_reader;
  // Each pipe is the reader's to close once its thread runs.
  platform::UniqueFd out_fd(child.take_stdout());
  platform::UniqueFd err_fd(child.take_stderr());
  try {
    out_reader = std::thread(drain, out, out_fd.get());
    out_fd.release();
    err_reader = std::thread(drain, err, err_fd.get());
    err_fd.release();
  } catch (const std::exception& e) {
    if (out_reader.joinable()) out_reader.detach();
    return base::fail(base::Error(e.what()).context("Failed to read the output of the privileged command"));
  }

  bool started = false;
  int passes_since_end = -1;  // counts once the child has been told to end
  for (;;) {
    if (!started && passes_since_end < 0) {
      if (platform::metadata_ok(marker)) {
        started = true;
        if (on_started) on_started();
      } else if (end_now && end_now()) {
        passes_since_end = 0;
        child.send_signal(SIGTERM);
      }
    }
    auto status = child.try_wait();
    if (!status) {
      out_reader.detach();
      err_reader.detach();
      return base::fail(std::move(status).error().context("Failed to wait for the privileged command"));
    }
    if (*status && passes_since_end >= 0) {
      out_reader.detach();
      err_reader.detach();
      return CommandOutput{**status, {}, true};
    }
    if (*status) {
      out_reader.join();
      err_reader.join();
      return CommandOutput{**status, std::move(err->text)};
    }
    if (passes_since_end >= 0 && ++passes_since_end == kPassesBeforeKill) child.send_signal(SIGKILL);
    std::this_thread::sleep_for(kPollInterval);
  }
}

namespace linux {

base::Status install(const fs::path& source, const fs::path& install_root, std::string_view bundle_name,
                     const std::function<void()>& on_started) {
  if (auto problem = privileged_location_problem(install_root.native(), bundle_name))
    return base::fail(base::Error("Refusing an unsafe bundle location: " + *problem)
                          .context("The plugin could not be installed"));
  base::ExitGuard guard;
  auto bundle = bundle_locks().acquire(bundle_key(install_root, bundle_name));
  return base::with_context(
      run_privileged(guard, kInstallScript,
                     {platform::display_path(source), platform::display_path(install_root),
                      std::string(bundle_name), "root"},
                     on_started),
      "The plugin could not be installed");
}

base::Status uninstall(const fs::path& install_root, std::string_view bundle_name,
                       const std::function<void()>& on_started) {
  if (auto problem = privileged_location_problem(install_root.native(), bundle_name))
    return base::fail(base::Error("Refusing an unsafe bundle location: " + *problem)
                          .context("The plugin could not be removed"));
  base::ExitGuard guard;
  auto bundle = bundle_locks().acquire(bundle_key(install_root, bundle_name));
  return base::with_context(
      run_privileged(guard, kUninstallScript, {platform::display_path(install_root), std::string(bundle_name)},
                     on_started),
      "The plugin could not be removed");
}

}  // namespace linux

}  // namespace elevation
