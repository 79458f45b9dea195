// Shared state of the shell's parts. Not part of the shell's interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/owned.hpp"
#include "shell/shell.hpp"
#include "shell/theme.hpp"

namespace shell {

class Bridge;

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The window's content: the web view, or the message shown in its place
  // while its page is dead and waits to be loaded again.
  GtkWidget* stack = nullptr;
  std::unique_ptr<Bridge> bridge;
  // The origin ("scheme://host:port") of the page the window was configured
  // with, when that is not on kScheme (a development server).
  std::optional<std::string> page_origin;
  // When the page was last reloaded after its web process ended, the time
  // within which at most three such reloads happen at once, and the clock
  // both are read on.
  std::vector<std::chrono::steady_clock::time_point> recoveries;
  std::chrono::milliseconds recovery_window{};
  base::SteadyClock recovery_clock;
  // The timer that loads a dead page again; 0 when none is due.
  guint recovery_source = 0;
};

struct AppState : std::enable_shared_from_this<AppState> {
  ShellConfig config;
  CommandHandler handler;
  std::vector<std::unique_ptr<Service>> services;

  // Set while building, read-only afterwards.
  std::map<std::string, Feature, std::less<>> features;
  std::vector<std::string> page_scripts;

  // Any thread.
  mutable std::mutex mutex;
  std::vector<std::string> open_labels;
  std::shared_ptr<Opener> opener;

  // Main thread only.
  std::vector<std::unique_ptr<WindowEntry>> windows;
  ThemeController theme;
  Owned<WebKitWebContext> web_context;
  // The script context that every answer to a page call is made in: the
  // shell's own, made as it builds and let go of as it ends, after the main
  // queue that sends the answers has closed. A page call's message comes in
  // a script context of the web view, which the shell never keeps beyond
  // the handling of the message.
  Owned<JSCContext> reply_context;
  Owned<GMainLoop, g_main_loop_unref> loop;
  int exit_status = 0;
  bool exit_requested = false;

  WindowEntry* find_window(std::string_view label);
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void request_exit(int status);
};

// The event feature and the delivery of events to one web view.
class Bridge {
 public:
  Bridge(AppState& app, WindowEntry& window);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Registers the message handler and the page scripts on the view's content
  // manager.
  void attach(WebKitUserContentManager* manager);
  // Delivers an event to this view's listeners of `event`.
  void emit(const std::string& event, const std::string& payload_json);
  // A new page was committed: its listeners start afresh.
  void page_changed();

  // plugin:event|<command>, for calls from this view.
  void event_feature(std::string_view command, const Args& args, const CallInfo& call, Reply reply);

 private:
  struct Listener {
    std::string event;
    std::uint64_t event_id;
    double handler;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  // `args_json` is null when the call sent a raw byte body.
  void run_feature(const std::string& feature, const std::string& command, const std::string* args_json,
                   JSCContext* js, const CallInfo& call, Reply reply);
  void app_feature(std::string_view command, const Reply& reply);

  AppState& app_;
  WindowEntry& window_;
  Owned<WebKitUserContentManager> manager_;
  gulong message_signal_ = 0;
  std::vector<Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

// Makes the reply handle of one page call; its answer is made in the script
// context of `app` (AppState::reply_context).
Reply make_reply(std::string command, WebKitScriptMessageReply* reply, std::weak_ptr<AppState> app);

// How many page calls still hold their reference to the page's reply (taken
// by make_reply, given back on the main thread after the answer has gone
// out). For tests.
std::size_t reply_references_held();

}  // namespace shell
