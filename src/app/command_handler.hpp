// The application's page commands as the shell hands them over.
#pragma once

#include "shell/shell.hpp"

namespace app {

// Called by the shell on the main thread for every page command that passed
// the access decision, with the command's name, its argument object as JSON
// text and the reply to answer (from any thread) with a JSON result or a
// plain-text failure. Each command runs as its own task; events for the page
// go through `app.emit` and window requests through `app.get_window`.
void dispatch_command(const shell::AppHandle& app, shell::Invocation call, shell::Reply reply);

}  // namespace app
