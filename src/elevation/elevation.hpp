// Privileged placement and removal of plugin bundles: a short shell script
// run with administrator rights through the desktop's authorisation agent
// (`pkexec`). The script touches a marker file once the prompt has been
// accepted, which is how the caller learns that the privileged work began.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "elevation/process.hpp"

namespace elevation {

// The exit status and standard-error text of a finished command.
struct CommandOutput {
  ExitStatus status;
  std::string stderr_text;
  // `end_now` ended the command before its approval (the text is then
  // empty).
  bool ended = false;
};

// Drains the child's standard output and standard error on two threads and
// polls every 50 ms: first whether `marker` exists (then `on_started`, which
// may be empty, is called once on this thread), then whether the child
// ended. No time limit. Errors: "Failed to wait for the privileged command"
// over the system error; a reader that cannot be started is an error too.
//
// `end_now`, which may be empty, is asked on each pass until the marker
// exists; once it answers true (it may first take away what an approval
// given meanwhile would use) the child is sent SIGTERM, and SIGKILL a second
// later, and is waited for; the output is not: whatever the child left
// running may hold the pipes open.
base::Result<CommandOutput> collect_output(Child child, const std::filesystem::path& marker,
                                           const std::function<void()>& on_started,
                                           const std::function<bool()>& end_now = {});

// For the end of the program, any thread; returns at once. From this call
// on no privileged command starts (a placement or removal fails with "The
// application is closing"), and every command still waiting for the
// administrator's approval is ended within one 50 ms pass of its wait: its
// script is removed and its marker made impossible to create first, so that
// an approval given meanwhile runs nothing (the script is gone, or its first
// command, the marker's creation, fails), then the command (`pkexec`, which
// closes its prompt) is ended and waited for; the working folder, still the
// user's until then, goes after it. Such a run fails with "The
// administrator prompt was cancelled" over "The application was closed
// while the prompt was open". A command already approved goes on to its end,
// and the end of the program waits for it (see linux::install).
void stop_prompts();
// Lets privileged commands start again after stop_prompts, for tests that
// go on after it.
void resume_prompts();

// Everything read from the pipe (then closed) as UTF-8 text; read errors end
// the text, output that is not valid UTF-8 gives empty text. A negative
// descriptor stands for an absent pipe and gives empty text.
std::string read_pipe(int fd);

// The error for a failed run: the trimmed standard-error text, or "The
// privileged command failed" when nothing is left.
base::Error fail_with_output(std::string_view stderr_text);

// The two scripts, handed to /bin/sh as a file.
std::string_view install_script();
std::string_view uninstall_script();

namespace linux {

// Both refuse, before anything runs, a location that
// `privileged_location_problem` (location.hpp) objects to. Both hold the end
// of the program back (base::ExitGuard): up to its limit while the prompt
// is open, and without limit once the script has begun (the marker is
// there), when the guard is made lasting for the calling thread's work
// around the run too, so that the caller records what the script did,
// however long it ran.

// Copies the staged bundle `source` to `install_root`/`bundle_name` as
// administrator (an existing bundle is backed up and restored on failure;
// running as root, the result is owned by root with mode 755).
// `on_started` runs once the prompt has been accepted.
// Errors come under "The plugin could not be installed"; a dismissed prompt
// is "The administrator prompt was cancelled" below it.
base::Status install(const std::filesystem::path& source, const std::filesystem::path& install_root,
                     std::string_view bundle_name, const std::function<void()>& on_started);

// Deletes `install_root`/`bundle_name` as administrator; errors come under
// "The plugin could not be removed".
base::Status uninstall(const std::filesystem::path& install_root, std::string_view bundle_name,
                       const std::function<void()>& on_started);

}  // namespace linux

}  // namespace elevation
