#include "app/command_handler.hpp"

namespace app {

void dispatch_command(const shell::AppHandle&, shell::Invocation call, shell::Reply reply) {
  // No page command is available in this build yet.
  reply.reject(shell::command_not_found(call.command));
}

}  // namespace app
