/*
 * Implements the helpers the header declares for tests that run the real shell: turning the GLib
 * default main loop until a condition holds, serving pages from an in-memory table, building a
 * one-window configuration with the real access authority, finding web processes descended from
 * this test process, and running scripts in a web view. wait_loaded and run_js only see their
 * results while spin_until turns the loop, because the WebKit callbacks they wait on are
 * dispatched there. ShellTest moves the XDG data and cache folders into a temporary folder on
 * construction, before any test body builds a shell.
 */
#include "shell_harness.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "shell/page_scripts.hpp"

namespace test {

std::string json(std::string_view text) { return shell::json_quote(text); }

// The condition is checked before the deadline, so one that holds on the first check returns true
// without turning the loop, and one met just at the deadline still counts.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking; when nothing was ready it sleeps 1 ms instead of
    // spinning the CPU.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The outer limit is one second past the deadline, so the loop stops through the condition, not
  // through the timeout.
  spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + std::chrono::seconds(1));
}

namespace {

// Chooses by suffix alone: "/app.js" gives text/javascript, while ".html", any other suffix and a
// path without one all give text/html.
std::string type_of(const std::string& path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".txt")) return "text/plain";
  if (ends(".json")) return "application/json";
  return "text/html";
}

}  // namespace

std::function<shell::PageResponse(std::string_view)> serve_table(PageTable pages) {
  return [pages = std::move(pages)](std::string_view uri) {
    std::string path = shell::request_path(uri);
    // A bare origin request gets the window's start page.
    if (path.empty()) path = "/index.html";
    // The window's url "index.html" has no leading slash, and the table keys do; adding it lets
    // both forms find "/index.html".
    if (!path.starts_with("/")) path = "/" + path;
    shell::PageResponse response;
    auto it = pages.find(path);
    if (it == pages.end()) {
      response.status = 404;
      // The path is changed only so that type_of serves the "missing" body as text/plain.
      path = "/missing.txt";
    }
    const std::string body = it == pages.end() ? std::string("missing") : it->second;
    response.content_type = type_of(path);
    response.headers = {{"Content-Type", response.content_type},
                        {"Access-Control-Allow-Origin", std::string(shell::kOrigin)}};
    response.body.assign(body.begin(), body.end());
    return response;
  };
}

shell::ShellConfig test_config(PageTable pages) {
  shell::ShellConfig config;
  config.identifier = "com.vellmoor.shelltest";
  config.name = "Shell Test";
  config.version = "0.5.0";
  config.bundle_type = "appimage";
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Shell Test";
  window.width = 400;
  window.height = 300;
  config.windows.push_back(window);
  config.serve_page = serve_table(std::move(pages));
  // The shared_ptr lets both callbacks, and every copy of the configuration, use one authority
  // that lives as long as the last of them.
  auto authority = std::make_shared<shell::AccessAuthority>(shell::AccessAuthority::build().value());
  config.decide_call = [authority](const shell::CallRequest& call) { return authority->decide(call); };
  config.check_open_url = [authority](std::span<const shell::GrantEntry> grants, std::string_view url,
                                      std::optional<std::string_view> with) {
    return authority->check_open_url(grants, url, with);
  };
  return config;
}

std::vector<pid_t> own_web_processes() {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    // After the closing bracket come the state letter and then the parent's pid.
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent;
    // The kernel cuts the command name to 15 characters, so the prefix lacks the final letter of
    // the full process name.
    if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) web.push_back(pid);
  }
  std::erase_if(web, [&](pid_t pid) {
    // Walks up the parent chain until pid 1 or an unknown parent (operator[] yields 0); a process
    // stays only if this test process is among its ancestors.
    for (pid_t p = parents[pid]; p > 1; p = parents[p])
      if (p == ::getpid()) return false;
    return true;
  });
  return web;
}

bool wait_loaded(WebKitWebView* view) {
  bool loaded = false;
  const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                                     }),
                                     &loaded);
  // The polled state covers a page that finished loading before the handler was connected, when
  // the signal will not come again.
  const bool ok = spin_until([&] { return loaded || (!webkit_web_view_is_loading(view) &&
                                                     webkit_web_view_get_uri(view) != nullptr &&
                                                     webkit_web_view_get_estimated_load_progress(view) >= 1.0); },
                               std::chrono::seconds(60));
  // The handler writes through a pointer to the local `loaded`, so it must be disconnected before
  // this frame ends.
  g_signal_handler_disconnect(view, id);
  return ok;
}

// The callback fills the stack-held outcome, and spin_until turns the loop until it has run;
// values that are neither undefined nor a string come back as JSON text.
base::Result<std::string> run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> value;
    std::string error;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_is_undefined(value) ? g_strdup("undefined")
                       : jsc_value_is_string(value)  ? jsc_value_to_string(value)
                                                     : jsc_value_to_json(value, 0);
          // A null JSON text from the engine is also reported as "undefined".
          out->value = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          out->error = error ? error->message : "unknown error";
          if (error) g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }, std::chrono::seconds(60))) return base::fail("script timed out");
  if (outcome.value) return *outcome.value;
  return base::fail(outcome.error);
}

ShellTest::ShellTest() {
  // Only the cache folder is created here; the data folder is left for the web view to make.
  std::filesystem::create_directories(dir_ / "cache");
  env_.set("XDG_DATA_HOME", (dir_ / "data").string()).set("XDG_CACHE_HOME", (dir_ / "cache").string());
}

void ShellTest::open(base::Result<std::unique_ptr<shell::App>> built) {
  // A failed ASSERT returns only from open, so a test that goes on afterwards must check app_
  // itself.
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);
  app_ = std::move(*built);
  view_ = app_->web_view("main");
  ASSERT_NE(view_, nullptr);
  ASSERT_TRUE(wait_loaded(view_));
}

std::string ShellTest::js(const std::string& body) {
  auto result = run_js(view_, body);
  // A failing script is a non-fatal failure, so the test goes on with "".
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  return result.value_or("");
}

}  // namespace test
