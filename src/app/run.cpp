// Start-up: the services, the context built on a thread with a large stack,
// the shell built from it, then the event loop.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/command_handler.hpp"
#include "app/updater_service.hpp"
#include "base/stderr_line.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shell/services.hpp"

namespace app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::PageFileProvider> page_files;
  std::optional<config::ApplicationContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto built = config::build_context(std::move(*job->page_files));
    if (built) {
      job->context.emplace(std::move(*built));
    } else {
      job->failure = built.error().to_string();
    }
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Runs build_context on its own thread with an 8 MiB stack and waits for it.
// Ends the process with status 101 when that is impossible.
config::ApplicationContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  job.page_files.emplace(config::embedded_page_files());
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    base::write_stderr_line("unable to create thread with 8MiB stack: " + platform::errno_error(rc).message());
    std::_Exit(101);
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    base::write_stderr_line("the generated context panicked during its creation: " + job.failure);
    std::_Exit(101);
  }
  return std::move(*job.context);
}


}  // namespace

shell::ShellConfig shell_config(const config::ApplicationContext& context) {
  shell::ShellConfig out;
  const config::Configuration& c = context.config;
  out.identifier = c.identifier;
  out.name = context.package_info.name;
  out.version = context.package_info.version.to_string();
  if (auto type = config::current_bundle_type()) out.bundle_type = std::string(config::bundle_type_name(type));
  for (const auto& w : c.app.windows) {
    if (!w.create) continue;
    shell::WindowConfig window;
    window.label = w.label;
    window.url = w.url;
    window.title = w.title;
    window.width = w.width;
    window.height = w.height;
    window.min_width = w.min_width;
    window.min_height = w.min_height;
    window.max_width = w.max_width;
    window.max_height = w.max_height;
    window.resizable = w.resizable;
    window.decorations = w.decorations;
    window.visible = w.visible;
    window.focus = w.focus;
    window.maximized = w.maximized;
    window.fullscreen = w.fullscreen;
    out.windows.push_back(std::move(window));
  }
  if (context.default_window_icon) {
    const auto& icon = *context.default_window_icon;
    out.icon = shell::WindowIcon{icon.rgba.data(), icon.width, icon.height};
  }
  if (auto assets = context.assets) {
    out.serve_page = [assets](std::string_view uri) { return shell::serve_page_file(*assets, uri, shell::kOrigin); };
  }
  if (auto access = context.access) {
    out.decide_call = [access](const shell::CallRequest& call) { return access->decide(call); };
    out.check_open_url = [access](std::span<const shell::GrantEntry> grants, std::string_view url,
                                  std::optional<std::string_view> with) {
      return access->check_open_url(grants, url, with);
    };
  }
  // The web view keeps its data beside the application's own data folder,
  // in a folder named after the identifier; none when the data folder is
  // refused, and the shell then says why.
  if (auto data = platform::app_data_dir()) out.web_data_directory = data->parent_path() / c.identifier;
  else out.web_data_directory = std::unexpected(std::move(data).error());
#ifdef VLR_ALLOW_AUTOMATION
  // Builds for browser automation tests: WebKitWebDriver announces itself
  // through the inspector-server address it starts the program with.
  out.allow_automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
  return out;
}

shell::Builder make_builder(const config::ApplicationContext& context) {
  shell::Builder builder;
  builder.service(shell::make_single_instance_service(on_second_instance))
      .service(shell::make_opener_service(shell::make_desktop_opener()))
      .service(std::make_unique<UpdaterService>(context.config.plugins.updater,
                                                context.package_info.version.to_string(),
                                                std::string(config::bundle_type_name(config::current_bundle_type()))))
      .setup(on_setup)
      .command_handler(dispatch_command);
  return builder;
}

int run() { return run(CommandEnv{}); }

int run(CommandEnv commands) {
  const config::ApplicationContext context = build_context_on_thread();
  shell::Builder builder = make_builder(context);
  TaskPool& pool = command_pool(commands);
  if (commands.update_host || commands.pool) builder.command_handler(make_command_handler(std::move(commands)));
  auto built = builder.build(shell_config(context));
  if (!built) {
    base::write_stderr_line("error while running Vellmoor Plugins: " + built.error().to_string());
    return 101;
  }
  if (!*built) return 0;  // handed over to the running instance
  const int status = (*built)->run();
  // The window and the services go first: the single-instance name is given
  // up, so a start of the program from now on runs on its own (one that met
  // this instance on its way out was told so and waits for the name).
  built->reset();
  return end_commands(pool, status, kFinishLimit);
}

}  // namespace app
