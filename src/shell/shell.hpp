// The desktop shell: one GTK window per configured window, each holding a
// WebKit web view that shows the application's page from the page-file scheme,
// with the command bridge, events, services and window requests.
//
// The shell knows nothing of what the application does: it is given a
// configuration (ShellConfig), services, a setup hook and a command handler,
// and hands every page command it lets through to that handler.
//
// Threads: build(), run() and the App object belong to the main thread, which
// is the only one that touches GTK. AppHandle, WindowRef and Reply are small
// copyable handles usable from any thread; what they ask of the window is
// posted to the main loop in order (see main_queue.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "shell/access.hpp"
#include "shell/page_files.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace shell {

// The URI scheme the page files are served on, and the page's origin.
inline constexpr std::string_view kScheme = "vellmoor";
inline constexpr std::string_view kOrigin = "vellmoor://localhost";

// The shell's own version, which the `app` feature's kShellVersionCommand
// reports.
inline constexpr std::string_view kShellVersion = "1.0.0";

// A window's light or dark preference; `system` follows the desktop.
enum class ThemePreference { system, light, dark };

struct WindowConfig {
  std::string label = "main";
  // A page path of the application ("index.html"), served on kScheme; an
  // address with a scheme of its own ("http://...", a development server) is
  // loaded as it is. The window's web view goes to no address off kOrigin
  // but those on the origin of this one.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
};

// What the bridge knows about a call from a page.
struct CallInfo {
  std::string command;        // the full name, as the page sent it
  std::string window_label;
  std::string webview_label;
  bool local = false;         // the calling page was loaded from kScheme
  std::string page_url;       // the address of the calling page
  std::vector<GrantEntry> grants;  // the grant entries that let the call through
};

struct WindowIcon {
  const std::uint8_t* rgba = nullptr;  // straight alpha, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ShellConfig {
  // "com.vellmoor.pluginmanager". Also the program's name for the desktop:
  // the windows' Wayland app id and both parts of their X11 class, which
  // name the application's desktop entry. Empty: the toolkit's own name.
  std::string identifier;
  std::string name;                        // product name
  std::string version;                     // application version text
  std::optional<std::string> bundle_type;  // "appimage", ... ; none when unknown
  std::vector<WindowConfig> windows;
  std::optional<WindowIcon> icon;

  // Answers one request on kScheme, given the whole request address. Runs on
  // a worker thread, possibly on several at once.
  std::function<PageResponse(std::string_view request_uri)> serve_page;
  // The access decision taken on each call before its arguments are read.
  // Unset: every call passes, routed by its name.
  std::function<CallDecision(const CallRequest&)> decide_call;
  // The link opener's address check for `open_url` calls from the page.
  // Unset: every address passes unless a program is named.
  std::function<base::Status(std::span<const GrantEntry> grants, std::string_view url,
                             std::optional<std::string_view> with)>
      check_open_url;

  // Where the web views keep their data (local storage among it): a folder
  // that must be the user's own, which platform::create_own_dir makes it or
  // refuses. When it is refused, or when an error stands here instead (why
  // the program has no such folder), the web views keep nothing beyond the
  // run (an ephemeral store, never the web view's default folder) and one
  // line on standard error says why: "The web view keeps nothing between
  // runs: " and the refusal.
  base::Result<std::filesystem::path> web_data_directory = base::fail("No folder was given for its data");
  // When a window's web process ends, its page is loaded again at once at
  // most three times within this time; after that, once this time has
  // passed since the first of those reloads, with a message in the window
  // meanwhile.
  std::chrono::milliseconds page_recovery_window = std::chrono::minutes(1);
  // The clock that limit is counted on; tests drive one of their own.
  base::SteadyClock page_recovery_clock{};
  // Lets WebKitWebDriver drive the window (only builds made for browser
  // automation tests turn this on).
  bool allow_automation = false;
};

class Reply;
class Service;
class AppHandle;

// A command call from the page, handed to the application's command handler.
struct Invocation {
  std::string command;
  std::string args_json;  // the argument object as JSON text ("{}" when none or with a raw body)
  std::string window_label;
  // The bytes the page sent instead of an argument object (an ArrayBuffer or
  // a typed array as `args`), when it did.
  std::optional<std::string> raw_body;
};

// The one answer to a call. Copyable; usable from any thread; the first
// resolve() or reject() wins and later ones are ignored. A call whose every
// Reply copy is dropped unanswered is rejected with a text naming the command.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Answers with a result given as JSON text ("null" for none).
  void resolve(std::string json) const;
  // Answers with a failure; the page receives `message` as a plain string.
  void reject(std::string message) const;

 private:
  std::shared_ptr<State> state_;
};

// A window found by its label. Requests are posted to the main loop and
// carried out there in order; a request for a window closed meanwhile does
// nothing. Failures are ignored.
class WindowRef {
 public:
  struct Target;
  explicit WindowRef(std::shared_ptr<Target> target) : target_(std::move(target)) {}

  const std::string& label() const;
  void set_theme(ThemePreference preference) const;
  void unminimize() const;
  void show() const;
  // Presents the window and gives its page the keyboard focus. A request
  // made for another process's launch passes on that launch's startup id
  // (see LaunchTokens): the desktop gives the focus to it, and under Wayland
  // only with it; empty when the launch had none.
  void set_focus(std::string startup_id = {}) const;

 private:
  std::shared_ptr<Target> target_;
};

// Opens addresses with the desktop's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `url` to the desktop's handler, detached; does not wait for it.
  // Safe to call from any thread.
  virtual base::Status open_url(std::string_view url) = 0;
};

// The opener that launches the desktop's default handler through GIO.
std::shared_ptr<Opener> make_desktop_opener();

struct AppState;

// The application as the rest of the program sees it. Copyable, any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // A reference that does not keep the application alive (for what the
  // application itself owns, such as its services).
  class Weak {
   public:
    std::optional<AppHandle> lock() const {
      if (auto s = state_.lock()) return AppHandle(std::move(s));
      return std::nullopt;
    }

   private:
    friend class AppHandle;
    std::weak_ptr<AppState> state_;
  };
  Weak weak() const {
    Weak w;
    w.state_ = state_;
    return w;
  }

  // The open window with that label, or nothing.
  std::optional<WindowRef> get_window(std::string_view label) const;
  // Sends `event` with a JSON payload to every page listening to it.
  void emit(std::string event, std::string payload_json) const;
  // The link opener, once the opener service is registered; else nothing.
  std::shared_ptr<Opener> opener() const;
  const ShellConfig& config() const;
  // The registered service of that name (Service::name()), or null. A
  // service lives as long as the application, or as long as someone holds
  // it after the application has gone.
  std::shared_ptr<Service> service(std::string_view name) const;
  // Ends the event loop; run() then returns `status`.
  void exit(int status) const;
  // Whether the application is ending: its event loop has been asked to
  // end (the last window closed, exit(), a restart). Main thread.
  bool ending() const;
  // Starts `program` with `args` as a new instance of the application and
  // ends this one: the services give up what would stop the new instance
  // (the single-instance name) first; when the program cannot be started
  // they take it back and the error is returned, and this instance goes on.
  base::Status restart(const std::filesystem::path& program,
                       const std::vector<std::string>& args) const;

 private:
  std::shared_ptr<AppState> state_;
};

// Arguments of a shell operation, read by key. Valid only during the call.
class Args {
 public:
  virtual ~Args() = default;
  virtual bool has(std::string_view key) const = 0;  // present and not null
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<double> number(std::string_view key) const = 0;
  // The value's JSON text ("null" when absent).
  virtual std::string json(std::string_view key) const = 0;
  // The object under `key`, or nothing when it is absent or not an object.
  virtual std::unique_ptr<Args> object(std::string_view key) const = 0;
  // Whether the page sent a raw byte body instead of an argument object (then
  // no key is present).
  virtual bool raw_body() const { return false; }
};

// The refusal of a shell operation whose required argument `key` is not
// there: "command <command> missing required key <key>", or for a raw byte
// body "command <command> expected a value for key <key> but the IPC call
// used a bytes payload" (missing_key_reason, bytes_body_reason).
std::string missing_key(const Args& args, std::string_view command, std::string_view key);

// A shell feature: answers the operations "plugin:<feature>|<command>" that
// pass the access decision. Runs on the main thread; answer through `reply`
// (later, from any thread, if the work is slow). An unknown command is
// answered "Command <command> not found".
using Feature = std::function<void(std::string_view command, const Args& args,
                                   const CallInfo& call, Reply reply)>;

// What the desktop's launcher gave this start of the program so that the
// window it brings forward may take the focus, read from the environment
// before the toolkit starts (GDK takes DESKTOP_STARTUP_ID out of it). Each
// is empty when the start had none, or one that is not UTF-8.
struct LaunchTokens {
  // XDG_ACTIVATION_TOKEN: a Wayland compositor's xdg-activation token.
  std::string activation_token;
  // DESKTOP_STARTUP_ID: the X11 startup-notification id; launchers that set
  // no activation token put a Wayland token here too.
  std::string desktop_startup_id;
};

// What a service may do while the shell builds.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  virtual AppHandle handle() const = 0;
  // What the launcher gave this start.
  virtual const LaunchTokens& launch_tokens() const = 0;
  // Adds the operations of one feature ("opener").
  virtual void add_feature(std::string name, Feature feature) = 0;
  // Adds a script run in the top frame of every page before the page's own.
  virtual void add_page_script(std::string source) = 0;
  // Makes `opener` the application's link opener.
  virtual void set_opener(std::shared_ptr<Opener> opener) = 0;
};

enum class ServiceStart { proceed, exit_success };

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Runs on the main thread while the shell builds, after the toolkit and
  // before any window exists, in registration order. `exit_success` ends the
  // start-up with status 0 (a second instance that handed over); an error
  // fails the build.
  virtual base::Result<ServiceStart> start(ServiceContext& context) = 0;
  // Before a restart, gives up whatever would stop the new instance.
  virtual void before_restart() {}
  // When the restart could not start the new program, takes it back.
  virtual void restart_failed() {}
};

using CommandHandler = std::function<void(const AppHandle&, Invocation, Reply)>;
using SetupHook = std::function<base::Status(const AppHandle&)>;

// The built shell. Main thread only.
class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  AppHandle handle() const;
  // Runs the event loop until the last window closes or exit() is asked;
  // returns the exit status.
  int run();

  // The web view of a window (tests and automation); null when there is none.
  WebKitWebView* web_view(std::string_view label) const;
  GtkWindow* gtk_window(std::string_view label) const;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<AppState> state_;
};

class Builder {
 public:
  Builder() = default;
  Builder& service(std::unique_ptr<Service> service);
  Builder& setup(SetupHook hook);
  Builder& command_handler(CommandHandler handler);

  // Initialises the toolkit, starts the services in order, creates the
  // configured windows and calls the setup hook. Nothing (an empty pointer)
  // when a service ended the start-up successfully (a second instance).
  base::Result<std::unique_ptr<App>> build(ShellConfig config);

 private:
  std::vector<std::unique_ptr<Service>> services_;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace shell
