#include "app/command_handler.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/command_args.hpp"
#include "app/commands.hpp"
#include "app/updater_service.hpp"
#include "base/exit_guard.hpp"
#include "elevation/elevation.hpp"
#include "shell/access.hpp"

namespace app {
namespace {

// One call inside its job.
struct Call {
  const shell::AppHandle& app;
  const CommandArgs& args;
  const CommandEnv& env;

  app_update::Host update_host() const { return env.update_host ? env.update_host(app) : default_update_host(app); }
};

// Nothing when the call must stay unanswered.
using Body = std::optional<Answer> (*)(const Call&);

// Runs `body` with the decoded value, or answers the decoding refusal.
template <class T, class F>
std::optional<Answer> with(Decoded<T> decoded, F&& body) {
  if (!decoded) return Answer(std::unexpected(std::move(decoded).error()));
  return std::optional<Answer>(body(std::move(*decoded)));
}

struct Command {
  std::string_view name;
  Body body;
  // The call changes what the program keeps (a setting, a plugin): the end
  // of the program waits for it from its dispatch on (base::ExitGuard), so
  // that a call made just before the window closed is carried out even when
  // its job has not begun yet. A call that only reads or checks is
  // abandoned at the end; its own writes (the catalog cache) and the
  // update's install hold guards of their own.
  bool changes = false;
};

constexpr Command kCommands[] = {
    {"dashboard_state", [](const Call&) -> std::optional<Answer> { return commands::dashboard_state(); }},
    {"apply_plugin_action",
     [](const Call& c) {
       return with(c.args.text("pluginId"), [&](std::string plugin_id) {
         return with(c.args.text("action"), [&](std::string action) {
           return with(c.args.optional_text("version"), [&](std::optional<std::string> version) {
             return commands::apply_plugin_action(c.app, plugin_id, action, version, c.env.after_progress);
           });
         });
       });
     },
     true},
    {"plugin_versions",
     [](const Call& c) {
       return with(c.args.text("pluginId"), [](std::string plugin_id) { return commands::plugin_versions(plugin_id); });
     }},
    {"activity_log", [](const Call&) -> std::optional<Answer> { return commands::activity_log(); }},
    {"app_update_status",
     [](const Call& c) -> std::optional<Answer> { return commands::app_update_status(c.update_host()); }},
    {"install_app_update", [](const Call& c) { return commands::install_app_update(c.update_host()); }},
    {"open_release_notes",
     [](const Call& c) {
       return with(c.args.text("pluginId"),
                   [&](std::string plugin_id) { return commands::open_release_notes(c.app, plugin_id); });
     }},
    {"set_catalog_url",
     [](const Call& c) {
       return with(c.args.optional_text("url"),
                   [](std::optional<std::string> url) { return commands::set_catalog_url(url); });
     },
     true},
    {"set_channel",
     [](const Call& c) {
       return with(c.args.channel("channel"), [](settings::Channel channel) { return commands::set_channel(channel); });
     },
     true},
    {"preferences", [](const Call&) -> std::optional<Answer> { return commands::preferences(); }},
    {"set_theme",
     [](const Call& c) {
       return with(c.args.theme("theme"), [&](settings::Theme theme) { return commands::set_theme(c.app, theme); });
     },
     true},
    {"set_developer_mode",
     [](const Call& c) {
       return with(c.args.boolean("enabled"), [](bool enabled) { return commands::set_developer_mode(enabled); });
     },
     true},
};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Replies that must never be answered: the call of an update install that
// is restarting the application. Kept until the process ends, so that no
// "not answered" rejection reaches the page meanwhile.
void keep_unanswered(shell::Reply reply) {
  static std::mutex* mutex = new std::mutex;
  static auto* parked = new std::vector<shell::Reply>;
  std::lock_guard lock(*mutex);
  parked->push_back(std::move(reply));
}

void run_call(const Command& command, const shell::AppHandle& app, const shell::Invocation& call,
              const shell::Reply& reply, const CommandEnv& env) {
  const CommandArgs args =
      call.raw_body ? CommandArgs::from_bytes(call.command) : CommandArgs::from_json(call.command, call.args_json);
  std::optional<Answer> answer = command.body(Call{app, args, env});
  if (!answer) return keep_unanswered(reply);
  if (*answer) {
    reply.resolve(std::move(**answer));
  } else {
    reply.reject(std::move(answer->error()));
  }
}

void dispatch(const std::shared_ptr<const CommandEnv>& env, const shell::AppHandle& app, shell::Invocation call,
              shell::Reply reply) {
  const Command* command = find_command(call.command);
  if (!command) {
    reply.reject(shell::command_not_found(call.command));
    return;
  }
  std::shared_ptr<const base::ExitGuard> guard;
  if (command->changes) guard = std::make_shared<const base::ExitGuard>();
  command_pool(*env).spawn(
      [command, env, app, call = std::move(call), reply = std::move(reply)] {
        run_call(*command, app, call, reply, *env);
      },
      std::move(guard));
}

}  // namespace

TaskPool& command_pool(const CommandEnv& env) { return env.pool ? *env.pool : TaskPool::shared(); }

bool finish_commands(TaskPool& pool, std::chrono::milliseconds limit) {
  elevation::stop_prompts();
  const bool finished = base::close_exit_guards(limit);
  return pool.wait_idle(std::chrono::milliseconds(0)) && finished;
}

int end_commands(TaskPool& pool, int status, std::chrono::milliseconds limit) {
  if (finish_commands(pool, limit)) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

bool is_page_command(std::string_view name) { return find_command(name) != nullptr; }

shell::CommandHandler make_command_handler(CommandEnv env) {
  auto shared = std::make_shared<const CommandEnv>(std::move(env));
  return [shared](const shell::AppHandle& app, shell::Invocation call, shell::Reply reply) {
    dispatch(shared, app, std::move(call), std::move(reply));
  };
}

void dispatch_command(const shell::AppHandle& app, shell::Invocation call, shell::Reply reply) {
  static const auto env = std::make_shared<const CommandEnv>();
  dispatch(env, app, std::move(call), std::move(reply));
}

app_update::Host default_update_host(const shell::AppHandle& app) {
  if (const auto service = UpdaterService::of(app)) return service->host();
  // No self-updater registered: the feed can be checked, but nothing can be
  // verified or restarted into.
  app_update::Host host;
  host.updater.current_version = app.config().version;
  host.updater.bundle_type = app.config().bundle_type.value_or("unknown");
  host.restart = [](const std::filesystem::path&) -> base::Status {
    return base::fail("The self-updater is not available");
  };
  return host;
}

}  // namespace app
