#include "shell/shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>

#include "base/stderr_line.hpp"
#include "platform/files.hpp"
#include "platform/own_dir.hpp"
#include "shell/main_queue.hpp"
#include "shell/user_time.hpp"
#include "shell/shell_internal.hpp"

namespace shell {

// ---------------------------------------------------------------------------
// State

WindowEntry* AppState::find_window(std::string_view label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void AppState::request_exit(int status) {
  exit_status = status;
  exit_requested = true;
  if (loop && g_main_loop_is_running(loop.get())) g_main_loop_quit(loop.get());
}

// ---------------------------------------------------------------------------
// Handles

struct WindowRef::Target {
  std::weak_ptr<AppState> app;
  std::string label;
};

const std::string& WindowRef::label() const { return target_->label; }

namespace {

// Runs `action` on the main loop with the window, if it is still open then.
template <class F>
void post_window(const std::shared_ptr<WindowRef::Target>& target, F action) {
  post_to_main([target, action = std::move(action)] {
    auto app = target->app.lock();
    if (!app) return;
    if (WindowEntry* w = app->find_window(target->label)) action(*app, *w);
  });
}

}  // namespace

void WindowRef::set_theme(ThemePreference preference) const {
  post_window(target_, [preference](AppState& app, WindowEntry&) { app.theme.set_preference(preference); });
}

void WindowRef::unminimize() const {
  post_window(target_, [](AppState&, WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void WindowRef::show() const {
  post_window(target_, [](AppState&, WindowEntry& w) { gtk_widget_show_all(w.window); });
}

void WindowRef::set_focus(std::string startup_id) const {
  post_window(target_, [startup_id = std::move(startup_id)](AppState&, WindowEntry& w) {
    // The launch that asked for the window: GTK hands its startup id to the
    // window manager (X11) or activates the window with it (Wayland, where
    // nothing else lets a window take the focus from another).
    if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(w.window), startup_id.c_str());
    // A request that comes from another process carries no user time; on X11
    // the server's current time lets the window manager give the focus.
    gtk_window_present_with_time(GTK_WINDOW(w.window), user_time(gtk_widget_get_window(w.window)));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

std::optional<WindowRef> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  const auto& labels = state_->open_labels;
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) return std::nullopt;
  auto target = std::make_shared<WindowRef::Target>();
  target->app = state_;
  target->label = std::string(label);
  return WindowRef(std::move(target));
}

void AppHandle::emit(std::string event, std::string payload_json) const {
  std::weak_ptr<AppState> weak = state_;
  post_to_main([weak, event = std::move(event), payload = std::move(payload_json)] {
    auto app = weak.lock();
    if (!app) return;
    for (auto& w : app->windows) {
      if (w->bridge) w->bridge->emit(event, payload);
    }
  });
}

std::shared_ptr<Opener> AppHandle::opener() const {
  std::lock_guard lock(state_->mutex);
  return state_->opener;
}

const ShellConfig& AppHandle::config() const { return state_->config; }

std::vector<std::shared_ptr<Service>> AppState::services_now() const {
  std::lock_guard lock(mutex);
  return services;
}

std::shared_ptr<Service> AppHandle::service(std::string_view name) const {
  for (auto& s : state_->services_now()) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void AppHandle::exit(int status) const {
  std::weak_ptr<AppState> weak = state_;
  post_to_main([weak, status] {
    if (auto app = weak.lock()) app->request_exit(status);
  });
}

bool AppHandle::ending() const { return state_->exit_requested; }

base::Status AppHandle::restart(const std::filesystem::path& program, const std::vector<std::string>& args) const {
  const auto services = state_->services_now();
  for (auto& service : services) service->before_restart();
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* failure = nullptr;
  const bool started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &failure);
  Owned<GError, g_error_free> error(failure);
  if (!started) {
    std::string message = error->message;
    for (auto& service : services) service->restart_failed();
    return base::fail("Failed to start " + program.string() + ": " + message);
  }
  exit(0);
  return {};
}

// ---------------------------------------------------------------------------
// Page-file scheme

namespace {

struct SchemeJob {
  std::function<PageResponse(std::string_view)> serve;
  std::string uri;
  PageResponse response;
};

void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SchemeJob*>(data);
  if (job->serve) {
    job->response = job->serve(job->uri);
  } else {
    const std::string text = "No page files";
    job->response.status = 500;
    job->response.content_type = "text/plain";
    job->response.headers = {{"Content-Type", "text/plain"}};
    job->response.body.assign(text.begin(), text.end());
  }
  g_task_return_boolean(task, TRUE);
}

// `data` is the request's reference that on_scheme_request took.
void finish_request(GObject*, GAsyncResult* result, gpointer data) {
  Owned<WebKitURISchemeRequest> request(WEBKIT_URI_SCHEME_REQUEST(data));
  auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
  PageResponse& r = job->response;
  Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(r.body.data(), r.body.size()));
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppState*>(data);
  auto* job = new SchemeJob{app->config.serve_page, webkit_uri_scheme_request_get_uri(request), {}};
  Owned<GTask> task(g_task_new(nullptr, nullptr, finish_request, add_ref(request).release()));
  g_task_set_task_data(task.get(), job, [](gpointer p) { delete static_cast<SchemeJob*>(p); });
  g_task_run_in_thread(task.get(), serve_in_thread);
}

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:")) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kOrigin) + "/" + path;
}

// ---------------------------------------------------------------------------
// Service context while building

class BuildContext final : public ServiceContext {
 public:
  BuildContext(AppState& app, LaunchTokens launch) : app_(app), launch_(std::move(launch)) {}
  AppHandle handle() const override { return app_.handle(); }
  const LaunchTokens& launch_tokens() const override { return launch_; }
  void add_feature(std::string name, Feature feature) override { app_.features[std::move(name)] = std::move(feature); }
  void add_page_script(std::string source) override { app_.page_scripts.push_back(std::move(source)); }
  void set_opener(std::shared_ptr<Opener> opener) override {
    std::lock_guard lock(app_.mutex);
    app_.opener = std::move(opener);
  }

 private:
  AppState& app_;
  LaunchTokens launch_;
};

// The environment variable `name` when it is set to valid UTF-8; else "".
std::string launch_token(const char* name) {
  const char* value = std::getenv(name);
  return value && g_utf8_validate(value, -1, nullptr) ? std::string(value) : std::string();
}

// ---------------------------------------------------------------------------
// Windows

// The web view asks to be closed (browser automation ending its session):
// the window goes with it.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (w->window) gtk_widget_destroy(w->window);
}

// Whether `uri` is on the page-file scheme's own origin (kOrigin, then the
// end of the address or a path, query or fragment).
bool on_page_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The origin of a web address as "scheme://host:port" (scheme and host in
// lower case; port -1 for the scheme's default one, however it is written);
// nothing for an address without a host.
std::optional<std::string> web_origin(const char* uri) {
  Owned<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr));
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  if (!host || !*host) return std::nullopt;
  OwnedText scheme(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1));
  OwnedText host_lower(g_ascii_strdown(host, -1));
  return std::string(scheme.get()) + "://" + host_lower.get() + ":" + std::to_string(g_uri_get_port(parsed.get()));
}

// Whether a window may show `uri`: the application's own page, served on
// kScheme, or an address on the origin of the page the window was
// configured with (a development server).
bool is_own_page(const WindowEntry& w, const char* uri) {
  if (!uri) return false;
  if (on_page_origin(uri)) return true;
  if (!w.page_origin) return false;
  const auto origin = web_origin(uri);
  return origin && *origin == *w.page_origin;
}

// The window only ever shows the application's own page: any other address
// (a link or file dropped on the window, a script or form of the page
// sending it elsewhere) is refused before anything is fetched, and nothing
// opens a new window inside the application. Links go to the desktop's
// handler through the link opener's click handler instead. Subframes follow
// the same rule: the page has none of its own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (is_own_page(*static_cast<WindowEntry*>(data), uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new view for the page (window.open, a link aimed at another window):
// none is ever made.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && w->bridge) w->bridge->page_changed();
}

// Most reloads at once within ShellConfig::page_recovery_window after the
// web process ended; later ones wait until that time has passed since the
// first of them, so a page that takes its process down every time is not
// reloaded in a loop.
constexpr std::size_t kMaxRecoveries = 3;

// The children of a window's stack.
constexpr const char* kPageChild = "page";
constexpr const char* kStoppedChild = "stopped";

// Shows the page again and loads it afresh (in a new web process).
void reload_page(WindowEntry& w) {
  if (w.recovery_source) {
    g_source_remove(w.recovery_source);
    w.recovery_source = 0;
  }
  gtk_stack_set_visible_child_name(GTK_STACK(w.stack), kPageChild);
  webkit_web_view_reload(w.view);
}

gboolean on_recovery_due(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->recovery_source = 0;
  const auto now = w->recovery_clock.now();
  std::erase_if(w->recoveries, [&](auto at) { return now - at > w->recovery_window; });
  w->recoveries.push_back(now);
  base::write_stderr_line("reloading the page of window " + w->label);
  reload_page(*w);
  return G_SOURCE_REMOVE;
}

void on_reload_clicked(GtkButton*, gpointer data) { reload_page(*static_cast<WindowEntry*>(data)); }

// What the window shows in place of a dead page: a message and a button
// that loads the page again at once.
GtkWidget* stopped_panel(WindowEntry& w) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  GtkWidget* label = gtk_label_new("The page stopped working. It will be loaded again within a minute.");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label("Reload");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), &w);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  return box;
}

// The web process of a window crashed or was ended for using too much
// memory: load the page again in a new one, at once or, past the limit, when
// its time has come. A dead page is never left on screen: until it is loaded
// again the window shows a message in its place.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  // The page has gone with its process, whatever comes next.
  if (w->bridge) w->bridge->page_changed();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = w->recovery_clock.now();
  std::erase_if(w->recoveries, [&](auto at) { return now - at > w->recovery_window; });
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  if (w->recoveries.size() >= kMaxRecoveries) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(w->recoveries.front() + w->recovery_window - now);
    const auto delay = std::max<std::chrono::milliseconds::rep>(wait.count(), 1);
    base::write_stderr_line("the page of window " + w->label + " " + why + " again; reloading it in " +
                            std::to_string((delay + 999) / 1000) + " s");
    gtk_stack_set_visible_child_name(GTK_STACK(w->stack), kStoppedChild);
    if (w->recovery_source) g_source_remove(w->recovery_source);
    w->recovery_source = g_timeout_add(static_cast<guint>(delay), on_recovery_due, w);
    return;
  }
  w->recoveries.push_back(now);
  base::write_stderr_line("the page of window " + w->label + " " + why + "; reloading it");
  reload_page(*w);
}

struct DestroyData {
  std::weak_ptr<AppState> app;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto app = d->app.lock();
  if (!app) return;
  {
    std::lock_guard lock(app->mutex);
    std::erase(app->open_labels, d->label);
  }
  auto it = std::find_if(app->windows.begin(), app->windows.end(),
                         [&](const auto& w) { return w->label == d->label; });
  if (it != app->windows.end()) {
    g_signal_handlers_disconnect_by_data((*it)->view, it->get());
    if ((*it)->recovery_source) g_source_remove((*it)->recovery_source);
    (*it)->recovery_source = 0;
    (*it)->window = nullptr;
    // The view goes with its window; the bridge must stop using it.
    auto entry = std::move(*it);
    app->windows.erase(it);
    entry->bridge.reset();
  }
  if (app->windows.empty()) app->request_exit(app->exit_requested ? app->exit_status : 0);
}

GtkWidget* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppState*>(data);
  if (app->windows.empty()) return nullptr;
  return GTK_WIDGET(app->windows.front()->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  auto* app = static_cast<AppState*>(data);
  webkit_application_info_set_name(info.get(), app->config.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info.get(), static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

base::Status create_window(AppState& app, const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->label = config.label;
  entry->recovery_window = app.config.page_recovery_window;
  entry->recovery_clock = app.config.page_recovery_clock;

  Owned<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context.get(),
                                             "user-content-manager", manager.get(), "is-controlled-by-automation",
                                             app.config.allow_automation ? TRUE : FALSE, nullptr));
  entry->bridge = std::make_unique<Bridge>(app, *entry);
  entry->bridge->attach(manager.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return base::fail("failed to create the window " + config.label);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<int>(config.min_width.value_or(0));
    geometry.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  if (app.config.icon && app.config.icon->rgba) {
    const WindowIcon& icon = *app.config.icon;
    Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr));
    if (pixbuf) gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  }
  entry->stack = gtk_stack_new();
  gtk_widget_show(GTK_WIDGET(entry->view));
  gtk_stack_add_named(GTK_STACK(entry->stack), GTK_WIDGET(entry->view), kPageChild);
  gtk_stack_add_named(GTK_STACK(entry->stack), stopped_panel(*entry), kStoppedChild);
  gtk_stack_set_visible_child_name(GTK_STACK(entry->stack), kPageChild);
  gtk_container_add(GTK_CONTAINER(window), entry->stack);
  g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(entry->view, "close", G_CALLBACK(on_view_close), entry.get());
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(entry->view, "create", G_CALLBACK(on_create_view), nullptr);
  g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), entry.get());
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy),
                        new DestroyData{app.weak_from_this(), config.label},
                        [](gpointer p, GClosure*) { delete static_cast<DestroyData*>(p); }, G_CONNECT_DEFAULT);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  const std::string address = page_address(config.url);
  if (!on_page_origin(address)) entry->page_origin = web_origin(address.c_str());
  webkit_web_view_load_uri(entry->view, address.c_str());
  {
    std::lock_guard lock(app.mutex);
    app.open_labels.push_back(config.label);
  }
  WindowEntry& added = *entry;
  app.windows.push_back(std::move(entry));
  if (config.visible) {
    gtk_widget_show_all(added.window);
    if (config.focus) gtk_window_present(GTK_WINDOW(added.window));
  }
  return {};
}

Owned<WebKitWebContext> create_web_context(AppState& app) {
  // The user's alone, as the application's data folder: made private with
  // the folders made on the way, or made private again.
  constexpr std::string_view kSubject = "The web view's data folder";
  const auto& dir = app.config.web_data_directory;
  base::Status own = dir ? platform::create_own_dir(*dir, kSubject) : base::Status(std::unexpected(dir.error()));
  // A refusal names the folder; a failure to make it gives the system's
  // words alone.
  if (dir && !own && own.error().to_string().find(platform::display_path(*dir)) == std::string::npos)
    own = std::unexpected(std::move(own).error().context(std::string(kSubject) + " " + platform::display_path(*dir)));
  Owned<WebKitWebsiteDataManager> data;
  if (own) {
    const std::string base = dir->string();
    const std::string cache = (*dir / "cache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  } else {
    // Never the web view's default folder: it is the same path (the data
    // home joined with the program's name), or one that no check has seen.
    base::write_stderr_line("The web view keeps nothing between runs: " + own.error().to_string());
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  Owned<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (app.config.allow_automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  return context;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder and App

Builder& Builder::service(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

base::Result<std::unique_ptr<App>> Builder::build(ShellConfig config) {
  // Read before GTK starts, which takes DESKTOP_STARTUP_ID out of the
  // environment (and keeps it for its own first window).
  LaunchTokens launch{launch_token("XDG_ACTIVATION_TOKEN"), launch_token("DESKTOP_STARTUP_ID")};
  // The desktop finds the application's entry, and with it its icon, by the
  // name its windows carry: GTK takes the Wayland app id and the X11 class
  // from the program name.
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::fail("failed to initialize GTK: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  // GTK starts the class as the program name with a capital first letter.
  if (!config.identifier.empty()) gdk_set_program_class(config.identifier.c_str());
  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  state->handler = std::move(handler_);
  for (auto& service : services_) state->services.push_back(std::move(service));
  services_.clear();
  std::unique_ptr<App> app(new App(state));
  open_main_queue();

  BuildContext context(*state, std::move(launch));
  for (auto& service : state->services) {
    auto started = service->start(context);
    if (!started) return std::unexpected(std::move(started).error());
    if (*started == ServiceStart::exit_success) return std::unique_ptr<App>();
  }

  state->theme.start();
  state->web_context = create_web_context(*state);
  for (const auto& window : state->config.windows) {
    TRY(create_window(*state, window));
  }
  if (setup_) {
    TRY_CTX(setup_(state->handle()), "the setup hook failed");
  }
  return app;
}

App::~App() {
  // Windows first (their views and bridges), then the queue and the web
  // context.
  while (!state_->windows.empty()) {
    GtkWidget* window = state_->windows.back()->window;
    if (window) {
      gtk_widget_destroy(window);
    } else {
      state_->windows.pop_back();
    }
  }
  close_main_queue();
  state_->web_context.reset();
  state_->loop.reset();
  // Services last: the single-instance name stays owned while windows exist.
  // A service that a call still running holds goes when that call lets go.
  std::vector<std::shared_ptr<Service>> services;
  {
    std::lock_guard lock(state_->mutex);
    services.swap(state_->services);
  }
  services.clear();
}

AppHandle App::handle() const { return state_->handle(); }

int App::run() {
  if (state_->exit_requested || state_->windows.empty()) return state_->exit_status;
  state_->loop.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(state_->loop.get());
  return state_->exit_status;
}

WebKitWebView* App::web_view(std::string_view label) const {
  WindowEntry* w = state_->find_window(label);
  return w ? w->view : nullptr;
}

GtkWindow* App::gtk_window(std::string_view label) const {
  WindowEntry* w = state_->find_window(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

}  // namespace shell
