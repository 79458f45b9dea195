// The single-instance hand-over over the session bus, with a second process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "shell/services.hpp"
#include "shell/shell.hpp"
#include "shell_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

// The same identifier names the shell's config, the probe (through VLR_PROBE_ID) and the bus name
// that both sides derive from it.
constexpr const char* kId = "com.vellmoor.instancetest";

// status stays -1 when the probe could not be spawned or did not exit normally; err then holds the
// spawn error or the probe's stderr.
struct ProbeRun {
  int status = -1;
  std::string err;
};

// Runs the probe to its end while the main loop keeps turning (the running
// instance answers the hand-over on it).
ProbeRun run_probe(const std::vector<std::string>& extra_args, const std::filesystem::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Stderr is piped so that a failing probe's message can be shown with the failed expectation.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
  g_subprocess_launcher_setenv(launcher, "VLR_PROBE_ID", kId, TRUE);
  // A launch gives no tokens unless the case says so.
  g_subprocess_launcher_unsetenv(launcher, "XDG_ACTIVATION_TOKEN");
  g_subprocess_launcher_unsetenv(launcher, "DESKTOP_STARTUP_ID");
  // The case's variables are set after the tokens are removed, so a case can bring them back.
  for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  // The probe's own path is argv[0], which is why every recorded hand-over starts with it.
  std::vector<const char*> argv{VLR_INSTANCE_PROBE};
  for (const auto& a : extra_args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  ProbeRun run;
  if (!process) {
    run.err = error->message;
    g_error_free(error);
    return run;
  }
  bool done = false;
  char* err_text = nullptr;
  struct Ctx {
    bool* done;
    char** err;
  } ctx{&done, &err_text};
  // ctx lives on this frame and the callback writes through it; spin_until below keeps the frame
  // alive until the callback has set done.
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, c->err, nullptr);
        *c->done = true;
      },
      &ctx);
  EXPECT_TRUE(test::spin_until([&] { return done; }, std::chrono::seconds(40)));
  // A probe ended by a signal has no exit status and counts as -1.
  run.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  run.err = err_text ? err_text : "";
  g_free(err_text);
  g_object_unref(process);
  return run;
}

// No windows: these tests only need the bus side of the single-instance service.
shell::ShellConfig config() {
  shell::ShellConfig c;
  c.identifier = kId;
  c.name = "instance test";
  return c;
}

// args, cwd and startup_id hold only the latest hand-over, while count adds up all of them.
struct Handed {
  int count = 0;
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;
};

shell::SecondInstanceCallback record(Handed& handed) {
  // handed is captured by reference, so it must outlive the shell; each test declares it before
  // the shell so it is destroyed after.
  return [&handed](const shell::AppHandle&, std::vector<std::string> args, std::string cwd, std::string startup_id) {
    ++handed.count;
    handed.args = std::move(args);
    handed.cwd = std::move(cwd);
    handed.startup_id = std::move(startup_id);
  };
}

// The object path of the hand-over: the bus name with its dots as slashes.
std::string instance_path() {
  std::string path = "/" + shell::single_instance_bus_name(kId);
  // A bus name such as "a.b.c" gives the object path "/a/b/c".
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

// A second connection to the session bus, as another process has.
GDBusConnection* other_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A connection of its own, not the process-wide shared one, so it has its own unique name and
  // acts on the bus as a separate peer; on any failure it is null.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return other;
}

bool own_instance_name(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", shell::single_instance_bus_name(kId).c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // A failed call counts as not owning the name.
  if (!reply) return false;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code == 1;
}

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndEnds) {
  test::TempDir dir;
  Handed handed;
  auto built = shell::Builder().service(shell::make_single_instance_service(record(handed))).build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);

  // A path with a space checks that each argument arrives whole, not split.
  const ProbeRun second = run_probe({"--open", "/tmp/some file.ofx"}, dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  // The probe can exit before the callback has run on this loop, so the count is awaited
  // separately.
  ASSERT_TRUE(test::spin_until([&] { return handed.count == 1; }));
  EXPECT_EQ(handed.args, (std::vector<std::string>{VLR_INSTANCE_PROBE, "--open", "/tmp/some file.ofx"}));
  EXPECT_EQ(std::filesystem::path(handed.cwd), dir.path());
  EXPECT_EQ(handed.startup_id, "");  // a launch without tokens

  // Once the first instance is gone, a start runs on its own again.
  built->reset();
  // Destroying the shell frees the name, so the probe now exits with the status the tests expect
  // from a start that runs on its own.
  EXPECT_EQ(run_probe({}, dir.path()).status, 3);
}

TEST(SingleInstance, TheLaunchTokensOfASecondStartReachTheRunningInstance) {
  // The running instance is on X11 (the test display): it takes the startup
  // id, and an activation token alone means nothing there.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string startup_id;
  };
  const std::vector<Case> cases = {
      {{{"DESKTOP_STARTUP_ID", "launcher-1_TIME1234"}, {"XDG_ACTIVATION_TOKEN", "token-1"}}, "launcher-1_TIME1234"},
      {{{"DESKTOP_STARTUP_ID", "launcher-2_TIME1234"}}, "launcher-2_TIME1234"},
      {{{"XDG_ACTIVATION_TOKEN", "token-3"}}, ""},
      {{{"DESKTOP_STARTUP_ID", ""}, {"XDG_ACTIVATION_TOKEN", ""}}, ""},
  };
  test::TempDir dir;
  Handed handed;
  auto built = shell::Builder().service(shell::make_single_instance_service(record(handed))).build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);
  // One running instance serves every case; waiting for count i+1 makes each case check its own
  // hand-over, not the one before.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ProbeRun second = run_probe({"--open"}, dir.path(), cases[i].env);
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(test::spin_until([&] { return handed.count == static_cast<int>(i) + 1; }));
    EXPECT_EQ(handed.startup_id, cases[i].startup_id);
    EXPECT_EQ(handed.args, (std::vector<std::string>{VLR_INSTANCE_PROBE, "--open"}));
    EXPECT_EQ(std::filesystem::path(handed.cwd), dir.path());
  }
}

TEST(SingleInstance, ADisplayTakesTheLaunchTokenItUnderstands) {
  struct Case {
    shell::LaunchTokens launch;
    bool x11;
    std::string startup_id;
  };
  const std::vector<Case> cases = {
      {{"token", "launcher_TIME1"}, false, "token"},
      {{"", "launcher_TIME1"}, false, "launcher_TIME1"},  // GLib's launcher puts a Wayland token there
      {{"token", ""}, false, "token"},
      {{"token", "launcher_TIME1"}, true, "launcher_TIME1"},
      {{"token", ""}, true, ""},
      {{"", ""}, false, ""},
      {{"", ""}, true, ""},
  };
  // Off X11 the activation token wins and the startup id is the fallback; on X11 only the startup
  // id is ever taken.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::startup_id_for_display(c.launch, c.x11), c.startup_id)
        << c.launch.activation_token << " / " << c.launch.desktop_startup_id << (c.x11 ? " on X11" : "");
  }
}

// A running instance of an earlier build, which knows the hand-over only as
// Activate(as arguments, s working_directory).
constexpr const char* kEarlierHandOver =
    "<node>"
    "  <interface name='com.vellmoor.SingleInstance'>"
    "    <method name='Activate'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_directory' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

TEST(SingleInstance, ASecondStartStillReachesARunningInstanceOfAnEarlierBuild) {
  GDBusConnection* earlier = other_connection();
  ASSERT_NE(earlier, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kEarlierHandOver, nullptr);
  ASSERT_NE(node, nullptr);
  Handed handed;
  // A captureless lambda, turned into a plain function pointer by the unary plus, fills the C
  // vtable; the remaining slots for properties are left empty.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* h = static_cast<Handed*>(data);
        GVariantIter* iter = nullptr;
        const gchar* cwd = nullptr;
        // "&s" borrows the working folder's text from parameters, so it is copied into h->cwd
        // before the call returns.
        g_variant_get(parameters, "(as&s)", &iter, &cwd);
        h->args.clear();
        const gchar* arg = nullptr;
        while (g_variant_iter_next(iter, "&s", &arg)) h->args.emplace_back(arg);
        g_variant_iter_free(iter);
        h->cwd = cwd;
        ++h->count;
        // The method has no out arguments, so it answers with an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  const guint registration = g_dbus_connection_register_object(earlier, instance_path().c_str(), node->interfaces[0],
                                                               &vtable, &handed, nullptr, nullptr);
  ASSERT_NE(registration, 0u);
  // The object is registered before the name is taken, so a call arriving right after the
  // ownership already finds it.
  ASSERT_TRUE(own_instance_name(earlier));

  // With the tokens of a launch, and without.
  test::TempDir dir;
  const ProbeRun with_tokens = run_probe(
      {"--open"}, dir.path(), {{"XDG_ACTIVATION_TOKEN", "token"}, {"DESKTOP_STARTUP_ID", "launcher_TIME1"}});
  EXPECT_EQ(with_tokens.status, 0) << with_tokens.err;
  // EXPECT, not ASSERT, so the cleanup at the end still runs if a wait fails.
  EXPECT_TRUE(test::spin_until([&] { return handed.count == 1; }));
  EXPECT_EQ(handed.args, (std::vector<std::string>{VLR_INSTANCE_PROBE, "--open"}));
  EXPECT_EQ(std::filesystem::path(handed.cwd), dir.path());
  // A start without tokens must take the same old-form path and still reach the earlier instance.
  const ProbeRun without = run_probe({}, dir.path());
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_TRUE(test::spin_until([&] { return handed.count == 2; }));

  // The object is unregistered before its connection is closed and its node info freed.
  g_dbus_connection_unregister_object(earlier, registration);
  g_dbus_node_info_unref(node);
  g_dbus_connection_close_sync(earlier, nullptr, nullptr);
  g_object_unref(earlier);
}

TEST(SingleInstance, TheRunningInstanceStillAnswersTheHandOverOfAnEarlierBuild) {
  Handed handed;
  auto built = shell::Builder().service(shell::make_single_instance_service(record(handed))).build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);

  // Activate(as, s), as a later start of an earlier build calls it.
  GDBusConnection* earlier = other_connection();
  ASSERT_NE(earlier, nullptr);
  const gchar* args[] = {"/usr/bin/earlier", "--flag", nullptr};
  bool answered = false;
  GError* failure = nullptr;
  struct Call {
    bool* answered;
    GError** failure;
  } call{&answered, &failure};
  // The instance answering lives in this process and is served by its main loop, so the call is
  // async and the loop keeps turning while it is pending.
  g_dbus_connection_call(
      earlier, shell::single_instance_bus_name(kId).c_str(), instance_path().c_str(), "com.vellmoor.SingleInstance",
      "Activate", g_variant_new("(^ass)", args, "/some/folder"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, c->failure);
        if (reply) g_variant_unref(reply);
        *c->answered = true;
      },
      &call);
  ASSERT_TRUE(test::spin_until([&] { return answered; }));
  // gtest evaluates the streamed message only on failure, that is, only when failure is not null.
  EXPECT_EQ(failure, nullptr) << failure->message;
  if (failure) g_error_free(failure);
  ASSERT_TRUE(test::spin_until([&] { return handed.count == 1; }));
  EXPECT_EQ(handed.args, (std::vector<std::string>{"/usr/bin/earlier", "--flag"}));
  EXPECT_EQ(handed.cwd, "/some/folder");
  // The old Activate form carries no platform data, so no startup id can arrive.
  EXPECT_EQ(handed.startup_id, "");
  g_dbus_connection_close_sync(earlier, nullptr, nullptr);
  g_object_unref(earlier);
}

TEST(SingleInstance, WithoutASessionBusEveryStartRunsOnItsOwn) {
  test::TempDir dir;
  test::ScopedEnv env;
  // The address names a socket that does not exist; the probe inherits it from this process.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  int calls = 0;
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service([&](auto&, auto, auto, auto) { ++calls; }))
                   .build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);
  EXPECT_EQ(run_probe({}, dir.path()).status, 3);
  // An address that cannot be parsed must also leave the probe running on its own.
  EXPECT_EQ(run_probe({}, dir.path(), {{"DBUS_SESSION_BUS_ADDRESS", "not an address"}}).status, 3);
  EXPECT_EQ(calls, 0);
}

TEST(SingleInstance, AFailedHandOverEndsTheSecondStartWithTheCause) {
  // Something owns the name but does not answer the hand-over, in either
  // form.
  GDBusConnection* other = other_connection();
  ASSERT_NE(other, nullptr);
  // The name is owned but no object is registered, so each hand-over call fails.
  ASSERT_TRUE(own_instance_name(other));

  test::TempDir dir;
  for (const auto& env : {std::vector<std::pair<std::string, std::string>>{},
                          std::vector<std::pair<std::string, std::string>>{{"XDG_ACTIVATION_TOKEN", "token"}}}) {
    // With and without a token, covering both hand-over forms.
    const ProbeRun second = run_probe({}, dir.path(), env);
    EXPECT_EQ(second.status, 101);
    EXPECT_TRUE(second.err.starts_with(
        "error while running probe: failed to forward arguments to the running instance: "))
        << second.err;
  }
  g_object_unref(other);
}

TEST(SingleInstance, ARestartGivesTheNameToTheNewProgram) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto mark = dir / "mark";
  // Set in this process so that the restarted program inherits both variables.
  env.set("VLR_PROBE_ID", kId).set("VLR_PROBE_MARK", mark.string());
  auto built = shell::Builder().service(shell::make_single_instance_service([](auto&, auto, auto, auto) {})).build(config());
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(*built);
  auto handle = (*built)->handle();

  // A program that cannot start leaves this instance running with its name.
  EXPECT_FALSE(handle.restart(dir / "missing-program", {}).has_value());
  // The probe gets another mark file so it cannot touch the one checked below; status 0 shows it
  // handed over, so this instance still holds the name.
  EXPECT_EQ(run_probe({}, dir.path(), {{"VLR_PROBE_MARK", (dir / "unused").string()}}).status, 0);

  ASSERT_TRUE(handle.restart(VLR_INSTANCE_PROBE, {}).has_value());
  // The restarted program writes the same mark the ending-instance test below expects from a
  // launch that starts on its own.
  ASSERT_TRUE(test::spin_until([&] { return test::read_file(mark) == "first"; }));
  // And the restart ends this instance's loop.
  EXPECT_EQ((*built)->run(), 0);
}


// What an instance that is ending answers a hand-over with.
constexpr const char* kEndingError = "com.vellmoor.SingleInstance.Error.Ending";

// A shell with the single-instance service and a window, as the program is.
class EndingInstance : public test::ShellTest {};

TEST_F(EndingInstance, AnInstanceWhoseWindowHasClosedTurnsAHandOverAway) {
  Handed handed;
  shell::ShellConfig c = test::test_config({{"/index.html", "<p>ending</p>"}});
  c.identifier = kId;
  open(shell::Builder().service(shell::make_single_instance_service(record(handed))).build(std::move(c)));
  // open's ASSERTs return only from open, so the test checks the shell again before using it.
  ASSERT_TRUE(app_);
  // The window closes: the event loop ends, and the program is on its way
  // out, its name still on the bus.
  gtk_widget_destroy(GTK_WIDGET(app_->gtk_window("main")));
  EXPECT_EQ(app_->run(), 0);

  // A launch at this moment hands over, in either form: it is told that
  // this instance is ending, and nothing is brought forward. The instance
  // deals with a hand-over before its answer leaves, and the launch hears
  // the answer on a later turn of the loop: once it has, that hand-over is
  // over.
  GDBusConnection* launch = other_connection();
  ASSERT_NE(launch, nullptr);
  const gchar* args[] = {"/usr/bin/vellmoor-plugins", nullptr};
  struct Form {
    const char* method;
    // Captureless lambdas turn into this function pointer; ActivateWithPlatformData also carries
    // the startup id in an a{sv} dictionary.
    GVariant* (*parameters)(const gchar* const* args);
  };
  const Form forms[] = {
      {"Activate", [](const gchar* const* a) { return g_variant_new("(^ass)", a, "/"); }},
      {"ActivateWithPlatformData",
       [](const gchar* const* a) {
         GVariantBuilder platform;
         g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
         g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string("launcher_TIME1"));
         // Passing the builder for the a{sv} slot ends it, so it needs no separate clear.
         return g_variant_new("(^assa{sv})", a, "/", &platform);
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.method);
    struct Answer {
      bool done = false;
      GError* failure = nullptr;
    } answer;
    g_dbus_connection_call(
        launch, shell::single_instance_bus_name(kId).c_str(), instance_path().c_str(), "com.vellmoor.SingleInstance",
        form.method, form.parameters(args), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &a->failure);
          if (reply) g_variant_unref(reply);
          a->done = true;
        },
        &answer);
    ASSERT_TRUE(test::spin_until([&] { return answer.done; }));
    // A failure that is not a remote D-Bus error gives null here, so a local error fails the check
    // just as a hand-over that was taken does.
    gchar* remote = answer.failure ? g_dbus_error_get_remote_error(answer.failure) : nullptr;
    EXPECT_STREQ(remote, kEndingError) << (answer.failure ? answer.failure->message : "the hand-over was taken");
    g_free(remote);
    if (answer.failure) g_error_free(answer.failure);
  }
  // Neither form reached the callback.
  EXPECT_EQ(handed.count, 0);

  // Once it has gone, a launch starts on its own.
  app_.reset();
  // The ShellTest temporary folder serves as the probe's working folder.
  EXPECT_EQ(run_probe({}, dir_.path()).status, 3);
  g_dbus_connection_close_sync(launch, nullptr, nullptr);
  g_object_unref(launch);
}

TEST(SingleInstance, ALaunchThatMeetsAnEndingInstanceStartsOnItsOwn) {
  // The instance that owns the name is ending as the launch hands over: it
  // says so and lets go of its name a moment later, or its process ends
  // without an answer.
  enum class Ending { SaysSoThenLetsGo, GoesWithoutAnAnswer };
  struct Owner {
    Ending how;
    GDBusConnection* bus = nullptr;
    int calls = 0;
    // Zero means no release is pending.
    guint release = 0;  // the source that lets go of the name, while pending
  };
  for (Ending how : {Ending::SaysSoThenLetsGo, Ending::GoesWithoutAnAnswer}) {
    SCOPED_TRACE(how == Ending::SaysSoThenLetsGo ? "says so, then lets go" : "goes without an answer");
    Owner owner{how, other_connection()};
    ASSERT_NE(owner.bus, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='com.vellmoor.SingleInstance'>"
        "<method name='Activate'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ActivateWithPlatformData'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    ASSERT_NE(node, nullptr);
    // One static vtable serves both rounds; each registration passes that round's owner as data.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* o = static_cast<Owner*>(data);
          ++o->calls;
          if (o->how == Ending::SaysSoThenLetsGo) {
            // The error goes out first and the name is released 200 ms later, so the launch hears
            // "ending" while the name is still owned.
            g_dbus_method_invocation_return_dbus_error(invocation, kEndingError, "The running instance is ending");
            o->release = g_timeout_add(
                200,
                +[](gpointer d) {
                  auto* owner = static_cast<Owner*>(d);
                  // Cleared before the source removes itself, so the cleanup below does not remove
                  // a source that is already gone.
                  owner->release = 0;
                  GVariant* released = g_dbus_connection_call_sync(
                      owner->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "ReleaseName", g_variant_new("(s)", shell::single_instance_bus_name(kId).c_str()),
                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                  if (released) g_variant_unref(released);
                  return G_SOURCE_REMOVE;
                },
                o);
            return;
          }
          // The process ends: its connection closes with the call unanswered.
          g_dbus_connection_close_sync(o->bus, nullptr, nullptr);
          // The handler owns the invocation; dropping it without a reply leaves the call
          // unanswered.
          g_object_unref(invocation);
        },
        nullptr, nullptr, {}};
    const guint registration = g_dbus_connection_register_object(
        owner.bus, instance_path().c_str(), node->interfaces[0], &vtable, &owner, nullptr, nullptr);
    ASSERT_NE(registration, 0u);
    ASSERT_TRUE(own_instance_name(owner.bus));

    test::TempDir dir;
    const auto mark = dir / "mark";
    // run_probe turns the loop, so the owner's handler and its release timer both run while the
    // launch is going.
    const ProbeRun launch = run_probe({}, dir.path(), {{"VLR_PROBE_MARK", mark.string()}});
    EXPECT_EQ(launch.status, 3) << launch.err;
    EXPECT_EQ(test::read_file(mark), "first");
    // The launch tried the hand-over exactly once before starting on its own.
    EXPECT_EQ(owner.calls, 1);

    // The pending source points at this round's owner, which ends with the loop body, so it is
    // removed if it has not fired yet.
    if (owner.release) g_source_remove(owner.release);
    g_dbus_connection_unregister_object(owner.bus, registration);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(owner.bus, nullptr, nullptr);
    g_object_unref(owner.bus);
  }
}

}  // namespace
