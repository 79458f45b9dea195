// Helpers for tests that run the real shell: a window with a web view under
// Xvfb, pages served from a table, and JavaScript run in the page.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace test {

// Runs the default main loop until `done` is true or `timeout` passes;
// returns `done()`. The default limit only guards against a hang: it leaves
// room for a machine busy with other work.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Runs the main loop for `duration`.
void spin_for(std::chrono::milliseconds duration);

// A page-file table: path ("/index.html") -> document; served with a type
// from the extension and the shell's origin as the allowed origin.
using PageTable = std::map<std::string, std::string>;
std::function<shell::PageResponse(std::string_view)> serve_table(PageTable pages);

// A configuration with one window "main" loading "index.html", the real
// access authority and the given pages.
shell::ShellConfig test_config(PageTable pages);

// Waits until the view has finished loading a page; false on timeout.
bool wait_loaded(WebKitWebView* view);

// Runs `body` as the body of an async function in the page and waits for its
// result: the text it returns as it stands, any other value as JSON text
// (key order as the engine hands it over: return JSON.stringify(...) where
// it matters), or the error's text.
base::Result<std::string> run_js(WebKitWebView* view, const std::string& body);

// The web processes this test process started (directly or through the
// sandbox launcher).
std::vector<pid_t> own_web_processes();

// `text` as a JSON (and JavaScript) string literal.
std::string json(std::string_view text);

// A test that builds a shell: the web view's data and cache folders
// (XDG_DATA_HOME, XDG_CACHE_HOME) lie in a temporary folder.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest();

  // Takes the shell that was just built and waits until its window "main"
  // has loaded its page.
  void open(base::Result<std::unique_ptr<shell::App>> built);
  // Runs `body` in the page of window "main" (see run_js); a script that
  // fails fails the test and gives "".
  std::string js(const std::string& body);

  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<shell::App> app_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace test
