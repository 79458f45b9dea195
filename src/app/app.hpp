// Start-up of the application and its window functions.
#pragma once

#include <string>
#include <vector>

#include "app/command_handler.hpp"
#include "base/error.hpp"
#include "config/app_config.hpp"
#include "settings/enums.hpp"
#include "shell/shell.hpp"

namespace app {

// Builds and runs the application; returns the process exit status (0 when
// the event loop ended or a second start handed over, 101 when the start-up
// failed, with a line on standard error). When calls still run at the end
// (see end_commands) it ends the process itself, with that status.
int run();
// The same with the page commands given `commands` (test programs point the
// self-update at a loopback feed this way).
int run(CommandEnv commands);

// The setup hook: applies the stored theme ("system" when the settings
// cannot be read). Always succeeds.
base::Status on_setup(const shell::AppHandle& app);

// Asks window "main" to use `theme`; nothing when there is no such window.
// Any thread.
void apply_theme(const shell::AppHandle& app, settings::Theme theme);

// A second start of the application: un-minimises, shows and focuses window
// "main", with the startup id of the second start's launch when it had one
// (under Wayland the window takes the focus only with it). The arguments and
// the working directory are not used.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd,
                        std::string startup_id);

// The shell's configuration made from the application context. The shell
// keeps what it needs of the context (the access authority, the page files)
// alive through the returned functions.
shell::ShellConfig shell_config(const config::ApplicationContext& context);

// The builder with the three services, the setup hook and the command
// handler, in the order start-up registers them.
shell::Builder make_builder(const config::ApplicationContext& context);

}  // namespace app
