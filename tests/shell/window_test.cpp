// The shell's window services in a real web view: link clicks and the link
// opener, the theme, the web view's stored data and the page-file scheme.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/services.hpp"
#include "shell/shell.hpp"
#include "shell_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_umask.hpp"

namespace {

// Records the addresses it is asked to open; fails for "mailto:fail@...".
class RecordingOpener final : public shell::Opener {
 public:
  base::Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    if (url.starts_with("mailto:fail@")) return base::fail("no mail program");
    opened_.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};


// A loopback web site that counts the requests for each of its paths.
class CountingSite {
 public:
  CountingSite() {
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[req.path];
      }
      res.set_content("<!doctype html><title>site " + req.path + "</title>", "text/html");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  int all_requests() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : requests_) n += count;
    return n;
  }

 private:
  test::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

class WindowTest : public test::ShellTest {
 protected:
  void start(test::PageTable pages, std::string url = "index.html") {
    auto config = test::test_config(std::move(pages));
    config.windows.front().url = std::move(url);
    start_with(std::move(config));
  }
  void start_with(shell::ShellConfig config) {
    config.web_data_directory = dir_ / "web";
    open(shell::Builder().service(shell::make_opener_service(opener_)).build(std::move(config)));
  }

  // Waits until the view has loaded `uri`.
  bool shows(const std::string& uri) {
    return test::spin_until([&] {
      const gchar* now = webkit_web_view_get_uri(view_);
      return now && now == uri && !webkit_web_view_is_loading(view_);
    });
  }

  static guint toplevel_count() {
    GList* windows = gtk_window_list_toplevels();
    const guint n = g_list_length(windows);
    g_list_free(windows);
    return n;
  }

  // The ways the page could be replaced by another address, run in the page
  // of window "main" (or, for "drop", by the view itself): each is refused
  // before anything is fetched.
  void expect_every_way_away_refused(CountingSite& site, const std::string& title) {
    const std::string page_uri = webkit_web_view_get_uri(view_);
    const std::string away = site.url("/away");
    const std::string ways[] = {
        "drop",  // what a link dropped on the window does: load its address in the view
        "location.href = " + test::json(away),
        "location.replace(" + test::json(away) + ")",
        "window.top.location.assign(" + test::json(away) + ")",
        // a plain link clicked without a modifier stays with the page
        "const a = document.createElement('a'); a.href = " + test::json(away) +
            "; document.body.append(a); a.click()",
        "const f = document.createElement('form'); f.method = 'get'; f.action = " + test::json(away) +
            "; document.body.append(f); f.submit()",
        "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0; url=' + " +
            test::json(away) + "; document.head.append(m)",
        // a new window: nothing opens inside the application
        "window.open(" + test::json(away) + ")",
        "const a = document.createElement('a'); a.href = " + test::json(away) +
            "; a.target = 'other'; document.body.append(a); a.click()",
    };
    const guint windows = toplevel_count();
    for (const auto& way : ways) {
      if (way == "drop") {
        webkit_web_view_load_uri(view_, away.c_str());
      } else {
        js(way + "; return null");
      }
      // The view names the address it is asked to load until the refusal
      // reaches it, which a busy machine can delay: wait for the page's own
      // address first, then give a fetch that was not refused time to show.
      (void)test::spin_until([&] { return webkit_web_view_get_uri(view_) == page_uri; });
      test::spin_for(std::chrono::milliseconds(600));
      EXPECT_EQ(site.requests("/away"), 0) << way;
      EXPECT_EQ(webkit_web_view_get_uri(view_), page_uri) << way;
      EXPECT_EQ(js("return document.title"), title) << way;
      EXPECT_EQ(toplevel_count(), windows) << way;
    }
  }

  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

// Links whose addresses are all on the loopback host, so that nothing
// reaches another host even if a click were not cancelled.
constexpr const char* kLinkPage = R"(<!doctype html><html><body>
<a id="blank" href="https://127.0.0.1:9/blank" target="_blank">blank</a>
<a id="plain" href="https://127.0.0.1:9/plain">plain</a>
<a id="mail" href="mailto:help@127.0.0.1">mail</a>
<a id="tel" href="tel:+4912345" target="_blank">tel</a>
<a id="ftp" href="ftp://127.0.0.1:9/file" target="_blank">ftp</a>
<a id="handled" href="https://127.0.0.1:9/handled" target="_blank">handled</a>
<a id="nohref" target="_blank">no address</a>
<a id="nested" href="http://127.0.0.1:9/nested" target="_blank"><span id="inner">inner</span></a>
<script>
  document.getElementById('handled').addEventListener('click', e => e.preventDefault());
  // Keeps every click that gets through from navigating the test page away.
  window.addEventListener('click', e => e.preventDefault());
</script>
</body></html>)";

TEST_F(WindowTest, LinkClicksGoToTheDesktopHandlerOnlyWhenTheyShould) {
  start({{"/index.html", kLinkPage}});
  struct Case {
    const char* element;
    const char* init;  // MouseEvent options
    const char* opened;  // nothing when the click must stay with the page
  };
  const Case cases[] = {
      {"blank", "{}", "https://127.0.0.1:9/blank"},
      {"plain", "{ctrlKey: true}", "https://127.0.0.1:9/plain"},
      {"plain", "{shiftKey: true}", "https://127.0.0.1:9/plain"},
      {"mail", "{ctrlKey: true}", "mailto:help@127.0.0.1"},
      {"tel", "{}", "tel:+4912345"},
      {"inner", "{}", "http://127.0.0.1:9/nested"},
      {"plain", "{}", nullptr},                     // plain click on a plain link
      {"blank", "{metaKey: true}", nullptr},        // Meta held
      {"blank", "{altKey: true}", nullptr},         // Alt held
      {"blank", "{button: 1}", nullptr},            // middle button
      {"ftp", "{}", nullptr},                       // scheme not handed over
      {"handled", "{}", nullptr},                   // the page handled it
      {"nohref", "{ctrlKey: true}", nullptr},       // no address
  };
  std::size_t expected_count = 0;
  for (const auto& c : cases) {
    const std::string body = std::string("const init = Object.assign({bubbles: true, cancelable: true}, ") + c.init +
                             "); const ev = new MouseEvent('click', init); document.getElementById('" + c.element +
                             "').dispatchEvent(ev); return 'ok';";
    ASSERT_EQ(js(body), "ok");
    if (c.opened) {
      ++expected_count;
      ASSERT_TRUE(test::spin_until([&] { return opener_->opened().size() == expected_count; }))
          << c.element << " " << c.init;
      EXPECT_EQ(opener_->opened().back(), c.opened);
    } else {
      test::spin_for(std::chrono::milliseconds(150));
      EXPECT_EQ(opener_->opened().size(), expected_count) << c.element << " " << c.init;
    }
  }
}

TEST_F(WindowTest, OpenUrlFromThePageChecksTheAddress) {
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  auto open = [&](const std::string& args) {
    return js("try { await window.__VLR_INTERNALS__.invoke('plugin:opener|open_url', " + args +
              "); return 'opened'; } catch (e) { return typeof e + ': ' + e; }");
  };
  EXPECT_EQ(open("{url: 'https://127.0.0.1:9/path?q=1'}"), "opened");
  EXPECT_EQ(open("{url: 'mailto:someone@127.0.0.1'}"), "opened");
  EXPECT_EQ(open("{url: 'file:///etc/passwd'}"), "string: Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(open("{url: 'HTTPS://127.0.0.1:9/'}"), "string: Not allowed to open url HTTPS://127.0.0.1:9/");
  EXPECT_EQ(open("{url: 'https://127.0.0.1:9/', with: 'firefox'}"),
            "string: Not allowed to open url https://127.0.0.1:9/ with firefox");
  EXPECT_EQ(open("{}"), "string: command open_url missing required key url");
  EXPECT_EQ(open("new TextEncoder().encode('https://127.0.0.1:9/bytes')"),
            "string: command open_url expected a value for key url but the IPC call used a bytes payload");
  // The handler's own failure reaches the page as its text.
  EXPECT_EQ(open("{url: 'mailto:fail@127.0.0.1'}"), "string: no mail program");
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://127.0.0.1:9/path?q=1", "mailto:someone@127.0.0.1"}));
  // The application reaches the same opener.
  ASSERT_TRUE(app_->handle().opener());
  EXPECT_TRUE(app_->handle().opener()->open_url("https://127.0.0.1:9/notes").has_value());
}

bool gtk_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

TEST_F(WindowTest, ThemeRequestsSwitchTheWindowAndThePage) {
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  auto page_dark = [&] { return js("return String(matchMedia('(prefers-color-scheme: dark)').matches)"); };
  auto window = app_->handle().get_window("main");
  ASSERT_TRUE(window);
  // No desktop setting on this bus: "system" is light.
  EXPECT_FALSE(gtk_prefers_dark());
  EXPECT_EQ(page_dark(), "false");

  window->set_theme(shell::ThemePreference::dark);
  ASSERT_TRUE(test::spin_until([&] { return gtk_prefers_dark(); }));
  ASSERT_TRUE(test::spin_until([&] { return page_dark() == "true"; }));
  window->set_theme(shell::ThemePreference::light);
  ASSERT_TRUE(test::spin_until([&] { return !gtk_prefers_dark() && page_dark() == "false"; }));
  window->set_theme(shell::ThemePreference::system);
  test::spin_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gtk_prefers_dark());

  // Requests for windows that are gone do nothing.
  EXPECT_FALSE(app_->handle().get_window("other"));
  gtk_widget_destroy(GTK_WIDGET(app_->gtk_window("main")));
  EXPECT_FALSE(app_->handle().get_window("main"));
  window->set_theme(shell::ThemePreference::dark);
  window->show();
  test::spin_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gtk_prefers_dark());
}

// A stand-in for the desktop's settings portal on the test's session bus.
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer self) {
          // Read answers a variant holding a variant, as the portal does.
          auto* portal = static_cast<FakePortal*>(self);
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->scheme_))));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakePortal() { g_object_unref(bus_); }

  void change(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint32 scheme_;
};

TEST_F(WindowTest, SystemThemeFollowsTheDesktopSetting) {
  FakePortal portal(1);  // the desktop prefers dark
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  ASSERT_TRUE(test::spin_until([] { return gtk_prefers_dark(); }));
  portal.change(2);  // light
  ASSERT_TRUE(test::spin_until([] { return !gtk_prefers_dark(); }));
  portal.change(1);
  ASSERT_TRUE(test::spin_until([] { return gtk_prefers_dark(); }));
  // A forced choice wins over the desktop, and "system" follows it again.
  auto window = app_->handle().get_window("main");
  window->set_theme(shell::ThemePreference::light);
  ASSERT_TRUE(test::spin_until([] { return !gtk_prefers_dark(); }));
  portal.change(1);
  test::spin_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(gtk_prefers_dark());
  window->set_theme(shell::ThemePreference::system);
  ASSERT_TRUE(test::spin_until([] { return gtk_prefers_dark(); }));
  portal.change(0);  // no preference: light
  ASSERT_TRUE(test::spin_until([] { return !gtk_prefers_dark(); }));
}

TEST_F(WindowTest, StoredPageDataSurvivesARestartOfTheShell) {
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  EXPECT_EQ(js("return String(localStorage.getItem('dismissedAppUpdate'))"), "null");
  EXPECT_EQ(js("localStorage.setItem('dismissedAppUpdate', '0.6.0'); return 'set'"), "set");
  app_.reset();
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  EXPECT_EQ(js("return String(localStorage.getItem('dismissedAppUpdate'))"), "0.6.0");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "web"));
}

// The web view's data folder, and the folders made on the way to it, are
// the user's alone whatever the umask; one left open to others is made
// private again when the shell starts.
TEST_F(WindowTest, TheWebViewsDataFolderIsPrivate) {
  const std::filesystem::path home = dir_ / "home", web = home / ".local/share/app.vellmoor.test";
  ASSERT_TRUE(std::filesystem::create_directory(home));
  auto start_on = [&](mode_t mask) {
    test::ScopedUmask umask(mask);
    auto config = test::test_config({{"/index.html", "<!doctype html><p>x</p>"}});
    config.web_data_directory = web;
    open(shell::Builder().build(std::move(config)));
  };
  start_on(0);
  EXPECT_EQ(js("localStorage.setItem('kept', 'yes'); return 'set'"), "set");
  for (const auto& folder : {home / ".local", home / ".local/share", web}) EXPECT_EQ(test::mode_of(folder), 0700u) << folder;
  app_.reset();
  ASSERT_EQ(::chmod(web.c_str(), 0777), 0);
  start_on(0022);
  EXPECT_EQ(test::mode_of(web), 0700u);
  EXPECT_EQ(js("return String(localStorage.getItem('kept'))"), "yes");
}

// A folder for the web view's data that cannot be the user's own (here one
// under a file) is not used, and neither is the web view's default folder:
// the window keeps nothing beyond its run and says why, once, on standard
// error. The page works meanwhile.
TEST_F(WindowTest, AWebViewFolderThatCannotBeTheUsersOwnKeepsNothing) {
  ASSERT_TRUE(test::write_file(dir_ / "file", "x"));
  const std::filesystem::path web = dir_ / "file" / "web";
  // Standard error goes to a file meanwhile, not a pipe: the web view's
  // processes inherit it and keep it open.
  auto start_and_tell = [&] {
    const std::filesystem::path told = dir_ / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    auto config = test::test_config({{"/index.html", "<!doctype html><p>x</p>"}});
    config.web_data_directory = web;
    open(shell::Builder().build(std::move(config)));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::vector<std::string> said;
    std::istringstream lines(test::read_file(told));
    for (std::string line; std::getline(lines, line);)
      if (line.find("web view") != std::string::npos) said.push_back(line);
    return said;
  };
  EXPECT_EQ(start_and_tell(), (std::vector<std::string>{"The web view keeps nothing between runs: The web view's "
                                                        "data folder " +
                                                        web.string() + ": Not a directory"}));
  EXPECT_EQ(js("localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept')"), "yes");
  app_.reset();
  start_and_tell();
  EXPECT_EQ(js("return String(localStorage.getItem('kept'))"), "null");
  // The web view's own default places: the data and cache folders named
  // after the program.
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(base) / g_get_prgname())) << base;
}

TEST_F(WindowTest, ALocalFileNeverReplacesThePage) {
  ASSERT_TRUE(test::write_file(dir_ / "dropped.html", "<!doctype html><title>dropped</title>"));
  start({{"/index.html", "<!doctype html><title>app</title>"}});
  // What a file dropped on the window does: load its address in the view.
  const std::string file_uri = "file://" + (dir_ / "dropped.html").string();
  webkit_web_view_load_uri(view_, file_uri.c_str());
  test::spin_for(std::chrono::milliseconds(500));
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "vellmoor://localhost/index.html");
  EXPECT_EQ(js("return document.title"), "app");
  // The page cannot go there either.
  js("location.href = " + test::json(file_uri) + "; return null");
  test::spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(js("return document.title"), "app");
}

TEST_F(WindowTest, TheWindowShowsOnlyTheApplicationsOwnPage) {
  CountingSite site;
  start({{"/index.html", "<!doctype html><title>app</title>"},
         {"/second.html", "<!doctype html><title>second</title>"}});
  expect_every_way_away_refused(site, "app");
  EXPECT_EQ(site.all_requests(), 0);
  // The application's own pages are reached as before.
  js("location.href = 'vellmoor://localhost/second.html'; return null");
  ASSERT_TRUE(shows("vellmoor://localhost/second.html"));
  EXPECT_EQ(js("return document.title"), "second");
}

TEST_F(WindowTest, APageFromADevelopmentServerStaysOnThatServer) {
  // The window's page comes from a server of its own (a development
  // server): its addresses are the application's page too.
  test::LoopbackServer dev;
  dev.http().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><title>dev " + req.path + "</title>", "text/html");
  });
  dev.start();
  CountingSite site;
  start({}, dev.url("/"));
  EXPECT_EQ(js("return document.title"), "dev /");
  expect_every_way_away_refused(site, "dev /");
  js("location.href = " + test::json(dev.url("/next")) + "; return null");
  ASSERT_TRUE(shows(dev.url("/next")));
  EXPECT_EQ(js("return document.title"), "dev /next");
}

TEST_F(WindowTest, WindowFollowsItsConfiguration) {
  start({{"/index.html", "<!doctype html><p>x</p>"}});
  GtkWindow* window = app_->gtk_window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Shell Test");
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 300);
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "vellmoor://localhost/index.html");
}

// The first widget under `root` (itself included) of type `type` that is on
// screen, or null.
GtkWidget* shown_widget(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && gtk_widget_is_drawable(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = shown_widget(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

TEST_F(WindowTest, APageWhoseProcessCrashedIsLoadedAgain) {
  // The limit is counted on a clock the test moves, so the reloads fall
  // within the application's minute however long they take; the real waits
  // are for events, with spin_until's limit only against a hang.
  const auto start = std::chrono::steady_clock::now();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(start);
  auto config = test::test_config({{"/index.html", "<!doctype html><title>app</title>"}});
  config.page_recovery_clock.now = [now] { return *now; };
  const auto window_time = config.page_recovery_window;
  start_with(std::move(config));
  GtkWidget* window = GTK_WIDGET(app_->gtk_window("main"));
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_is_drawable(GTK_WIDGET(view_)); }));
  int loads = 0;
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   &loads);
  auto crash = [] {
    const std::vector<pid_t> processes = test::own_web_processes();
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    return !processes.empty();
  };
  // What the window shows: the page, or a message in place of it.
  auto page_shown = [&] {
    return gtk_widget_is_drawable(GTK_WIDGET(view_)) && !shown_widget(window, GTK_TYPE_LABEL);
  };
  auto message_shown = [&] {
    GtkWidget* label = shown_widget(window, GTK_TYPE_LABEL);
    return !gtk_widget_is_drawable(GTK_WIDGET(view_)) && label &&
           std::string(gtk_label_get_text(GTK_LABEL(label))) ==
               "The page stopped working. It will be loaded again within a minute.";
  };
  // Crashes the page and waits until it is back, loaded afresh.
  auto crash_and_expect_reload = [&](int round) {
    js("window.marker = 1; return null");
    ASSERT_TRUE(crash()) << "no web process found";
    ASSERT_TRUE(test::spin_until([&] { return loads == round; })) << "round " << round;
    EXPECT_EQ(js("return typeof window.marker"), "undefined");
    EXPECT_EQ(js("return document.title"), "app");
    EXPECT_TRUE(page_shown());
  };

  // Three crashes within the window's time: each time the page comes back,
  // fresh.
  for (int round = 1; round <= 3; ++round) {
    crash_and_expect_reload(round);
    if (HasFatalFailure()) return;
  }

  // A fourth one: the dead page is not shown; a message is, and its button
  // loads the page again at once.
  ASSERT_TRUE(crash());
  ASSERT_TRUE(test::spin_until(message_shown));
  GtkWidget* button = shown_widget(window, GTK_TYPE_BUTTON);
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Reload");
  gtk_button_clicked(GTK_BUTTON(button));
  ASSERT_TRUE(test::spin_until([&] { return loads == 4; }));
  EXPECT_EQ(js("return document.title"), "app");
  EXPECT_TRUE(page_shown());

  // A fifth one when two seconds of the window's time are left: the message
  // stays for those two seconds (a timer never fires early), then the page
  // comes back by itself.
  constexpr auto kLeft = std::chrono::seconds(2);
  *now = start + window_time - kLeft;
  const auto crashed = std::chrono::steady_clock::now();
  ASSERT_TRUE(crash());
  ASSERT_TRUE(test::spin_until(message_shown));
  bool back_early = false;
  ASSERT_TRUE(test::spin_until([&] {
    if (std::chrono::steady_clock::now() - crashed < kLeft && (loads != 4 || !message_shown())) back_early = true;
    return loads == 5;
  }));
  EXPECT_FALSE(back_early);
  EXPECT_EQ(js("return document.title"), "app");
  EXPECT_TRUE(page_shown());

  // Once the window's time has passed since the first reloads, a crash is
  // reloaded at once again.
  *now = start + window_time + std::chrono::seconds(1);
  crash_and_expect_reload(6);
  g_signal_handlers_disconnect_by_data(view_, &loads);
}


// A service that another thread found (a page call still running when the
// program ends) stays whole while that thread holds it, although the shell
// goes meanwhile, and goes once that thread lets go of it.
TEST_F(WindowTest, AServiceFoundByAnotherThreadOutlivesTheShellWhileItIsHeld) {
  // The lookup stops at the first service while the shell goes: the test
  // lets it go on only once the shell has gone.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool looking = false;
    bool open = false;
    std::atomic<bool> armed{false};
  } gate;
  class Stalling final : public shell::Service {
   public:
    explicit Stalling(Gate& gate) : gate_(gate) {}
    std::string_view name() const override {
      Gate& gate = gate_;  // `this` may be gone once the wait is over
      if (gate.armed.exchange(false)) {
        std::unique_lock lock(gate.mutex);
        gate.looking = true;
        gate.changed.notify_all();
        gate.changed.wait_for(lock, std::chrono::minutes(10), [&] { return gate.open; });
      }
      return "stalling";
    }
    base::Result<shell::ServiceStart> start(shell::ServiceContext&) override { return shell::ServiceStart::proceed; }

   private:
    Gate& gate_;
  };
  std::atomic<int> probes_alive{0};
  class Probe final : public shell::Service {
   public:
    explicit Probe(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Probe() override {
      canary_ = 0;
      --alive_;
    }
    std::string_view name() const override { return "probe"; }
    base::Result<shell::ServiceStart> start(shell::ServiceContext&) override { return shell::ServiceStart::proceed; }
    int canary() const { return canary_; }

   private:
    std::atomic<int>& alive_;
    volatile int canary_ = 42;
  };

  auto config = test::test_config({{"/index.html", "<!doctype html><title>app</title>"}});
  config.web_data_directory = dir_ / "web";
  open(shell::Builder()
           .service(std::make_unique<Stalling>(gate))
           .service(std::make_unique<Probe>(probes_alive))
           .build(std::move(config)));
  ASSERT_TRUE(app_);
  const shell::AppHandle handle = app_->handle();

  int canary_seen = 0;
  int alive_while_held = -1;
  gate.armed = true;
  std::thread call([&] {
    auto found = handle.service("probe");
    if (auto* probe = dynamic_cast<const Probe*>(&*found)) canary_seen = probe->canary();
    alive_while_held = probes_alive.load();
    found = {};
  });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::minutes(10), [&] { return gate.looking; }));
  }
  app_.reset();
  view_ = nullptr;
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  call.join();

  EXPECT_EQ(canary_seen, 42);
  EXPECT_EQ(alive_while_held, 1);
  EXPECT_EQ(probes_alive.load(), 0) << "the service outlived its last holder";
}

}  // namespace
