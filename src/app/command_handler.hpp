// The application's page commands as the shell hands them over: the command
// table and the road of a call from the page to its answer.
//
// The table, with each command's arguments (decoded in this order) and the
// context label of its error records:
//
//   "dashboard_state"                                          catalog
//   "apply_plugin_action"  pluginId, action, version?          plugin_action
//   "plugin_versions"      pluginId                            versions
//   "activity_log"                                             activity
//   "app_update_status"                                        (never fails)
//   "install_app_update"                                       (never fails)
//   "open_release_notes"   pluginId                            release_notes
//   "set_catalog_url"      url?                                settings
//   "set_channel"          channel                             settings
//   "preferences"                                              (never fails)
//   "set_theme"            theme                               settings
//   "set_developer_mode"   enabled                             settings
//
// Names are matched exactly; any other name is rejected with "Command <name>
// not found". Each call runs as its own job on the task pool, so calls run
// concurrently and nothing serialises them; the job decodes the arguments
// (command_args.hpp), runs the body (commands.hpp) and answers once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "app_update/app_update.hpp"
#include "app/task_pool.hpp"
#include "models/records.hpp"
#include "shell/shell.hpp"

namespace app {

// What the commands take from outside the data files.
struct CommandEnv {
  // The self-update's view of the running application (feed, key, version,
  // restart). Unset: made from the application's updater service and the
  // compiled-in update feed.
  std::function<app_update::Host(const shell::AppHandle&)> update_host;
  // Where the calls run. Unset: TaskPool::shared().
  TaskPool* pool = nullptr;
  // Called on a plugin action's worker after each of its progress events has
  // been sent to the windows; the action goes on when it returns. Unset:
  // nothing.
  std::function<void(const models::InstallProgress&)> after_progress;
};

// Where the calls of `env` run: its pool, or TaskPool::shared().
TaskPool& command_pool(const CommandEnv& env);

// How long the end of the program waits for the work that must not be cut
// off (see finish_commands): an action whose administrator prompt it closed
// needs a moment to fail, remove its folders and record its outcome.
inline constexpr std::chrono::seconds kFinishLimit{5};

// What the program does once its event loop has ended: it closes the
// administrator prompts still waiting for approval (elevation::stop_prompts),
// whose plugin actions then fail, remove their temporary folders and record
// their outcome, and waits up to `limit` for the work that must not be cut
// off (base::ExitGuard): plugin actions, the application's update being put
// in place, changes of the data files. A plugin action whose administrator
// step has begun is waited for without limit, to the record of its outcome:
// the step goes on as root whatever the program does. A call that only
// reads or checks (the update check the page starts at every start, a
// catalog load) is not waited for, and from then on no such work starts.
// Whether no call runs on `pool` any more.
bool finish_commands(TaskPool& pool, std::chrono::milliseconds limit);

// The end of the program once its event loop has ended and the shell is
// gone: finish_commands, then, when calls still run, the process ends at
// once with `status`, standard output and error flushed first, without the
// exit handlers and static destructors, which would take away what those
// calls use (the libraries' global state, the bundle locks). Returns
// `status` when no call runs any more, for the normal exit.
int end_commands(TaskPool& pool, int status, std::chrono::milliseconds limit);

// Whether `name` is one of the page commands.
bool is_page_command(std::string_view name);

// A command handler for the shell with `env`.
shell::CommandHandler make_command_handler(CommandEnv env);

// The application's command handler (the default CommandEnv). Called by the
// shell on the main thread for every page command that passed the access
// decision; returns at once.
void dispatch_command(const shell::AppHandle& app, shell::Invocation call, shell::Reply reply);

// The self-update host made from the application's updater service: the
// compiled-in feed, the configuration's update key, the running version and
// bundle type, the AppImage started from, and the restart (see
// UpdaterService::host).
app_update::Host default_update_host(const shell::AppHandle& app);

}  // namespace app
