// Shared state of the shell's parts. Not part of the shell's interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // Started on the main thread as the shell is built; looked up from any
  // thread under `mutex`, and shared with whoever found one, so that a call
  // still running when the shell goes keeps what it holds.
  std::vector<std::shared_ptr<Service>> services;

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
  Owned<GMainLoop, g_main_loop_unref> loop;
  int exit_status = 0;
  bool exit_requested = false;

  // A copy of the list of services, taken under `mutex`.
  std::vector<std::shared_ptr<Service>> services_now() const;

  WindowEntry* find_window(std::string_view label);
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void request_exit(int status);
};

// Where the answer to a page call goes: the page that made it, told apart
// from the pages that the same window shows before and after it.
struct CallAddress {
  std::weak_ptr<AppState> app;
  std::string window;     // the window's label
  std::uint64_t page = 0;  // the window's page when the call came (Bridge::page_changed)
  std::string token;      // the calling document's token
  std::uint64_t id = 0;   // the call's id in that document
};

// The largest call id and page token a page call may carry: a whole number
// that the page's script counts exactly, and the token's text in bytes.
inline constexpr double kMaxCallId = 9007199254740991.0;
inline constexpr std::size_t kMaxPageToken = 64;

// The command bridge of one web view: its page calls, the event feature, and
// the delivery of events and answers to its page.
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
  // Delivers the answer `envelope` (its JSON text) to the call `to`, if the
  // view still shows the page that made it.
  void answer(const CallAddress& to, const std::string& envelope);
  // A new page was committed, or the page went with its web process: its
  // listeners start afresh, and answers to the calls of the page before go
  // nowhere.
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
  // Runs `script` in the view's page, without waiting for its result.
  void run_script(const std::string& script);

  AppState& app_;
  WindowEntry& window_;
  Owned<WebKitUserContentManager> manager_;
  gulong message_signal_ = 0;
  std::vector<Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
  std::uint64_t page_ = 0;
};

// Makes the reply handle of one page call, whose answer goes to `to`.
Reply make_reply(std::string command, CallAddress to);

}  // namespace shell
