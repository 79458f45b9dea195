// The single-instance hand-over over the session bus, with a second process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "shell/services.hpp"
#include "shell/shell.hpp"
#include "shell_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kId = "com.vellmoor.instancetest";

struct ProbeRun {
  int status = -1;
  std::string err;
};

// Runs the probe to its end while the main loop keeps turning (the running
// instance answers the hand-over on it).
ProbeRun run_probe(const std::vector<std::string>& extra_args, const std::filesystem::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
  g_subprocess_launcher_setenv(launcher, "VLR_PROBE_ID", kId, TRUE);
  for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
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
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, c->err, nullptr);
        *c->done = true;
      },
      &ctx);
  EXPECT_TRUE(test::spin_until([&] { return done; }, std::chrono::seconds(40)));
  run.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  run.err = err_text ? err_text : "";
  g_free(err_text);
  g_object_unref(process);
  return run;
}

shell::ShellConfig config() {
  shell::ShellConfig c;
  c.identifier = kId;
  c.name = "instance test";
  return c;
}

struct Handed {
  int count = 0;
  std::vector<std::string> args;
  std::string cwd;
};

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndEnds) {
  test::TempDir dir;
  Handed handed;
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service(
                       [&](const shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
                         ++handed.count;
                         handed.args = std::move(args);
                         handed.cwd = std::move(cwd);
                       }))
                   .build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);

  const ProbeRun second = run_probe({"--open", "/tmp/some file.ofx"}, dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(test::spin_until([&] { return handed.count == 1; }));
  EXPECT_EQ(handed.args, (std::vector<std::string>{VLR_INSTANCE_PROBE, "--open", "/tmp/some file.ofx"}));
  EXPECT_EQ(std::filesystem::path(handed.cwd), dir.path());

  // Once the first instance is gone, a start runs on its own again.
  built->reset();
  EXPECT_EQ(run_probe({}, dir.path()).status, 3);
}

TEST(SingleInstance, WithoutASessionBusEveryStartRunsOnItsOwn) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  int calls = 0;
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service([&](auto&, auto, auto) { ++calls; }))
                   .build(config());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);
  EXPECT_EQ(run_probe({}, dir.path()).status, 3);
  EXPECT_EQ(run_probe({}, dir.path(), {{"DBUS_SESSION_BUS_ADDRESS", "not an address"}}).status, 3);
  EXPECT_EQ(calls, 0);
}

TEST(SingleInstance, AFailedHandOverEndsTheSecondStartWithTheCause) {
  // Something owns the name but does not answer the hand-over.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_NE(other, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", shell::single_instance_bus_name(kId).c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);

  test::TempDir dir;
  const ProbeRun second = run_probe({}, dir.path());
  EXPECT_EQ(second.status, 101);
  EXPECT_TRUE(second.err.starts_with(
      "error while running probe: failed to forward arguments to the running instance: "))
      << second.err;
  g_object_unref(other);
}

TEST(SingleInstance, ARestartGivesTheNameToTheNewProgram) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto mark = dir / "mark";
  env.set("VLR_PROBE_ID", kId).set("VLR_PROBE_MARK", mark.string());
  auto built = shell::Builder().service(shell::make_single_instance_service([](auto&, auto, auto) {})).build(config());
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(*built);
  auto handle = (*built)->handle();

  // A program that cannot start leaves this instance running with its name.
  EXPECT_FALSE(handle.restart(dir / "missing-program", {}).has_value());
  EXPECT_EQ(run_probe({}, dir.path(), {{"VLR_PROBE_MARK", (dir / "unused").string()}}).status, 0);

  ASSERT_TRUE(handle.restart(VLR_INSTANCE_PROBE, {}).has_value());
  ASSERT_TRUE(test::spin_until([&] { return test::read_file(mark) == "first"; }));
  // And the restart ends this instance's loop.
  EXPECT_EQ((*built)->run(), 0);
}

}  // namespace
