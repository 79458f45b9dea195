/*
 * Runs command tests against a shell window with HOME in a temporary folder and the outer proxy
 * settings neutralised. The window is built with a recording link opener and the application's
 * command handler, and commands are called from page script. SetUp must run before start. start
 * copies command_env_ when it builds, so changes to that field made afterwards are not seen. When
 * a test leaves update_host unset, update_host_ is read afresh each time the handler asks, so it
 * can still be changed after start.
 */
#include <gtest/gtest.h>

#include "command_surface.hpp"
#include "json/json.hpp"
#include "shell/services.hpp"

namespace test {

namespace {
// The only page served, at /index.html; its content does not matter to the commands.
constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";
}

// gtest calls this to show a Settled value in failure messages, for example "rejected Command x
// not found".
void PrintTo(const Settled& s, std::ostream* os) { *os << (s.ok ? "resolved " : "rejected ") << s.text; }

void CommandSurface::SetUp() {
  env_.set("HOME", dir_.path().string());
  // Both spellings of each proxy variable are cleared, so neither case from the outer environment
  // leaks in.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    env_.unset(name);
  // A safety net: a request that strays from the loopback host goes to a
  // proxy address where nothing listens, so no other host name is looked up.
  env_.set("ALL_PROXY", "http://127.0.0.1:1").set("NO_PROXY", "127.0.0.1,localhost");
  // The lowercase no_proxy is removed so only the uppercase NO_PROXY set above applies.
  // VLR_PROGRESS_PACE_MS is removed so no value from the outer environment reaches the handler.
  env_.unset("no_proxy").unset("VLR_PROGRESS_PACE_MS");
  update_host_.feed_url = "";  // no feed: no request leaves the machine
  update_host_.updater.current_version = "0.5.0";
  update_host_.updater.bundle_type = "appimage";
}

void CommandSurface::start() {
  app::CommandEnv env = command_env_;
  // This fills update_host only when the test did not supply one. The lambda returns a copy of
  // update_host_ as it stands at each call.
  if (!env.update_host) env.update_host = [this](const shell::AppHandle&) { return update_host_; };
  shell::ShellConfig config = test::test_config({{"/index.html", kPage}});
  // Keeps the web view's own data under the temporary folder as well.
  config.web_data_directory = dir_ / "web";
  open(shell::Builder()
           .service(shell::make_opener_service(opener_))
           .command_handler(app::make_command_handler(std::move(env)))
           .build(std::move(config)));
}

Settled CommandSurface::call(const std::string& command, const std::string& args_js) {
  // The script folds both outcomes into one JSON object. A resolved value is stringified inside
  // it, so `text` holds the value's JSON form. A string rejection is kept as it stands, and any
  // other rejection becomes "not a string: " followed by its JSON.
  const std::string out = js(
      "try { const v = await window.__VLR_INTERNALS__.invoke(" + test::json(command) + ", " + args_js +
      "); return JSON.stringify({ok: true, text: JSON.stringify(v)}); }"
      " catch (e) { return JSON.stringify({ok: false, text: typeof e === 'string' ? e : 'not a string: ' + "
      "JSON.stringify(e)}); }");
  auto parsed = json::parse(out);
  // If the page answer is not that object, the test is failed and a default Settled is returned:
  // rejected, with empty text.
  if (!parsed || !parsed->find("ok") || !parsed->find("text")) {
    ADD_FAILURE() << "unexpected page answer: " << out;
    return {};
  }
  return Settled{*parsed->find("ok")->as_bool(), *parsed->find("text")->as_string()};
}

bool CommandSurface::page_prefers_dark() {
  // The script returns the match as a string, so the comparison is with "true".
  return js("return String(matchMedia('(prefers-color-scheme: dark)').matches)") == "true";
}

void CommandSurface::write_data_file(const std::string& name, const std::string& text) {
  ASSERT_TRUE(test::write_file(data_dir() / name, text));
}

void CommandSurface::use_catalog(const std::string& url) {
  // Writes a complete settings record: the given catalog URL, the stable channel, the system theme
  // and developer mode on.
  write_data_file("settings.json", R"({"catalogUrl": )" + test::json(url) +
                                       R"(, "channel": "stable", "theme": "system", "developerMode": true})");
}

}  // namespace test
