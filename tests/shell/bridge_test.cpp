// The command bridge in a real web view: page commands, shell operations,
// refusals, events and their order against answers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"
#include "shell_harness.hpp"
#include "support/loopback_server.hpp"

namespace {

constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

// Reply handles that "keep" and "hold" jobs still own after they finish.
struct HeldReplies {
  std::mutex mutex;
  std::vector<shell::Reply> replies;

  void add(shell::Reply reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  // Drops every held handle on a worker thread, as a job ending there does.
  void drop_on_worker() {
    std::thread([this] {
      std::lock_guard lock(mutex);
      replies.clear();
    }).join();
  }
};
HeldReplies held;

// A command table for the tests, answering from the main thread or from
// worker threads.
void test_commands(const shell::AppHandle& app, shell::Invocation call, shell::Reply reply) {
  if (call.command == "echo") return reply.resolve(call.args_json);
  if (call.command == "nothing") return reply.resolve("null");
  if (call.command == "body") {
    // What arrived: the raw body as base64, or the argument object.
    if (call.raw_body) {
      if (call.args_json != "{}") return reply.reject("a raw body came with arguments " + call.args_json);
      return reply.resolve("{\"bytes\":\"" + base::base64_encode(*call.raw_body) + "\"}");
    }
    return reply.resolve("{\"json\":" + call.args_json + "}");
  }
  if (call.command == "fail") return reply.reject("{\"code\":\"unknown\",\"summary\":\"It broke\"}");
  if (call.command == "forget") return;  // every Reply copy dropped unanswered
  if (call.command == "slow") {
    // Answers from a worker thread after a delay taken from the arguments.
    std::thread([args = call.args_json, reply] {
      const auto pos = args.find(':');
      const int ms = std::stoi(args.substr(pos + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.resolve(args);
    }).detach();
    return;
  }
  if (call.command == "keep" || call.command == "hold") {
    // A job on a worker that still holds its reply handle after it has
    // answered ("keep") or without answering at all ("hold").
    std::thread([reply, answer = call.command == "keep"] {
      if (answer) reply.resolve("\"kept\"");
      held.add(reply);
    }).detach();
    return;
  }
  if (call.command == "progress") {
    // Emits five progress events from a worker, then answers right away.
    std::thread([app, reply] {
      for (int i = 1; i <= 5; ++i) app.emit("test-progress", "{\"step\":" + std::to_string(i) + "}");
      reply.resolve("\"done\"");
    }).detach();
    return;
  }
  reply.reject(shell::command_not_found(call.command));
}

class BridgeTest : public test::ShellTest {
 protected:
  void start(shell::ShellConfig config) {
    config.web_data_directory = dir_ / "web";
    open(shell::Builder().command_handler(test_commands).build(std::move(config)));
  }

  // The settled outcome of one invoke as JSON: {"ok": value} or {"err": value}.
  std::string invoke(const std::string& cmd, const std::string& args_js = "{}") {
    return js("try { return JSON.stringify({ok: await window.__VLR_INTERNALS__.invoke(" + test::json(cmd) + ", " +
              args_js + ")}); } catch (e) { return JSON.stringify({err: e, type: typeof e}); }");
  }
};

TEST_F(BridgeTest, PageCommandsResolveOrRejectWithPlainStrings) {
  start(test::test_config({{"/index.html", kPage}}));
  EXPECT_EQ(invoke("echo", "{a: 1, b: [true, null], c: 'ü'}"), R"({"ok":{"a":1,"b":[true,null],"c":"ü"}})");
  EXPECT_EQ(invoke("echo"), R"({"ok":{}})");
  EXPECT_EQ(invoke("nothing"), R"({"ok":null})");
  // The error value is the raw string the command rejected with.
  EXPECT_EQ(invoke("fail"), R"({"err":"{\"code\":\"unknown\",\"summary\":\"It broke\"}","type":"string"})");
  EXPECT_EQ(invoke("no_such_command"), R"({"err":"Command no_such_command not found","type":"string"})");
  EXPECT_EQ(invoke("forget"), R"({"err":"Command forget was not answered","type":"string"})");
}

TEST_F(BridgeTest, AnArrayBufferOrTypedArrayArrivesAsARawBody) {
  start(test::test_config({{"/index.html", kPage}}));
  auto bytes = [](std::string_view raw) { return R"({"ok":{"bytes":")" + base::base64_encode(raw) + R"("}})"; };
  using namespace std::string_literals;
  struct Case {
    std::string args, expected;
  };
  const Case cases[] = {
      {"new Uint8Array([0, 1, 127, 128, 255])", bytes("\x00\x01\x7f\x80\xff"s)},
      {"new Uint8Array([9, 8, 7]).buffer", bytes("\x09\x08\x07")},
      {"new Uint8Array([1, 2, 3, 4, 5, 6]).subarray(2, 5)", bytes("\x03\x04\x05")},
      {"new Uint16Array([0x0102, 0xfffe])", bytes("\x02\x01\xfe\xff")},
      {"new DataView(new Uint8Array([5, 6, 7]).buffer, 1)", bytes("\x06\x07")},
      {"new Float64Array([1])", bytes("\x00\x00\x00\x00\x00\x00\xf0\x3f"s)},
      {"new Uint8Array(0)", bytes("")},
      {"new Uint8Array(100000).fill(0x5a)", bytes(std::string(100000, 'Z'))},
      // Anything else is an argument object (or JSON value) as before.
      {"[1, 2, 3]", R"({"ok":{"json":[1,2,3]}})"},
      {"{data: new Uint8Array([1])}", R"({"ok":{"json":{"data":{"0":1}}}})"},
      {"'text'", R"({"ok":{"json":"text"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("body", c.args), c.expected) << c.args;
}

TEST_F(BridgeTest, ShellOperationsRefuseARawBodyWhereTheyNeedArguments) {
  start(test::test_config({{"/index.html", kPage}}));
  auto bytes_refusal = [](const std::string& command, const std::string& key) {
    return R"({"err":"command )" + command + " expected a value for key " + key +
           R"( but the IPC call used a bytes payload","type":"string"})";
  };
  struct Case {
    std::string cmd, expected;
  };
  const Case cases[] = {
      {"plugin:event|listen", bytes_refusal("listen", "event")},
      {"plugin:event|unlisten", bytes_refusal("unlisten", "event")},
      {"plugin:event|emit", bytes_refusal("emit", "event")},
      {"plugin:event|emit_to", bytes_refusal("emit_to", "event")},
      // Operations without arguments ignore the body, as they ignore any object.
      {"plugin:app|version", R"({"ok":"0.5.0"})"},
      // Refusals that come before any argument is read stay as they are.
      {"plugin:window|set_title", R"({"err":"Command plugin:window|set_title not allowed by ACL","type":"string"})"},
      {"plugin:channel|fetch", R"({"err":"No channel data is waiting to be fetched","type":"string"})"},
      {"no_such_command", R"({"err":"Command no_such_command not found","type":"string"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, "new Uint8Array([1, 2])"), c.expected) << c.cmd;
  // The page can still listen afterwards: nothing was registered by the refusals.
  EXPECT_EQ(invoke("plugin:event|listen", "{event: 'e', target: {kind: 'Any'}, handler: 1}"), R"({"ok":1})");
}

TEST_F(BridgeTest, ConcurrentCallsAreEachAnsweredWithTheirOwnResult) {
  start(test::test_config({{"/index.html", kPage}}));
  // The slowest call starts first; each promise must get its own answer.
  const std::string out = js(R"(
    const delays = [300, 10, 150, 0, 60, 220, 5, 90];
    const results = await Promise.all(delays.map(d => window.__VLR_INTERNALS__.invoke('slow', {d})));
    return JSON.stringify(results.map(r => r.d));
  )");
  EXPECT_EQ(out, "[300,10,150,0,60,220,5,90]");
}

// Every call takes a reference to the page's reply; whichever thread lets go
// of the call last, it is given back on the main thread once the answer has
// gone out.
TEST_F(BridgeTest, EveryCallGivesBackItsReplyReferences) {
  start(test::test_config({{"/index.html", kPage}}));
  constexpr int kCalls = 300;
  struct Case {
    std::string command, args;
    std::string answers;  // the distinct settled values, as JSON
  };
  const Case cases[] = {
      // answered, then the job ends on its worker
      {"keep", "{}", R"(["\"kept\""])"},
      // the job ends on its worker unanswered
      {"hold", "{}", R"(["Command hold was not answered"])"},
      // answered from a worker that ends at once
      {"slow", "{d: 1}", R"(["{\"d\":1}"])"},
      // answered, or dropped unanswered, on the main thread
      {"nothing", "{}", R"(["null"])"},
      {"forget", "{}", R"(["Command forget was not answered"])"},
  };
  for (const auto& c : cases) {
    const std::size_t before = shell::reply_references_held();
    js("window.calls = []; for (let i = 0; i < " + std::to_string(kCalls) +
       "; ++i) window.calls.push(window.__VLR_INTERNALS__.invoke(" + test::json(c.command) + ", " + c.args +
       ").then(v => JSON.stringify(v), e => e)); return null;");
    if (c.command == "keep" || c.command == "hold") {
      // Wait until every job has run; for "keep", until every answer has
      // reached the page too. Then the jobs let go on a worker.
      ASSERT_TRUE(test::spin_until([&] { return held.size() == static_cast<std::size_t>(kCalls); })) << c.command;
      if (c.command == "keep") {
        EXPECT_EQ(js("return String((await Promise.all(window.calls)).length)"), std::to_string(kCalls));
      }
      held.drop_on_worker();
    }
    EXPECT_EQ(js("return JSON.stringify([...new Set(await Promise.all(window.calls))])"), c.answers) << c.command;
    EXPECT_TRUE(test::spin_until([&] { return shell::reply_references_held() == before; }))
        << c.command << ": " << shell::reply_references_held() - before << " of " << kCalls
        << " calls kept their references";
  }
}

// How many page messages' script contexts still exist (one count per
// message, whether or not messages share a context).
std::atomic<int> message_contexts_alive{0};

// Watches the script context of every page message the web views receive,
// ahead of the bridge's handler.
gboolean watch_message_context(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 2 || !G_VALUE_HOLDS(&params[1], JSC_TYPE_VALUE)) return TRUE;
  auto* message = static_cast<JSCValue*>(g_value_get_object(&params[1]));
  if (!message) return TRUE;
  message_contexts_alive.fetch_add(1);
  g_object_weak_ref(
      G_OBJECT(jsc_value_get_context(message)), [](gpointer, GObject*) { message_contexts_alive.fetch_sub(1); },
      nullptr);
  return TRUE;
}

// A page call's message comes in a script context that the web view made
// for it. However long the call then runs, the shell keeps that context no
// longer than it takes to handle the message, and answers in a context of
// its own: were it the one to let go of the web view's context last, long
// after the call came, the engine could take the whole program down.
TEST_F(BridgeTest, ACallStillRunningKeepsNoScriptContextOfTheWebView) {
  start(test::test_config({{"/index.html", kPage}}));
  const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  ASSERT_NE(signal, 0u);
  const gulong hook = g_signal_add_emission_hook(signal, 0, watch_message_context, nullptr, nullptr);
  const std::size_t running = held.size();
  js("window.calls = ['hold', 'slow'].map((cmd) => window.__VLR_INTERNALS__.invoke(cmd, {d: 400})"
     ".then((v) => JSON.stringify(v), (e) => e)); return null;");
  // "hold" runs, unanswered, until its job lets go of it below.
  ASSERT_TRUE(test::spin_until([&] { return held.size() == running + 1; }));
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_TRUE(test::spin_until([] { return message_contexts_alive.load() == 0; }))
      << message_contexts_alive.load() << " page messages' script contexts still there while their calls run";
  held.drop_on_worker();
  // Both answers reach the page all the same.
  EXPECT_EQ(js("return JSON.stringify(await Promise.all(window.calls))"),
            R"(["Command hold was not answered","{\"d\":400}"])");
}

TEST_F(BridgeTest, ShellOperationsPassOrAreRefusedByTheGrants) {
  start(test::test_config({{"/index.html", kPage}}));
  struct Case {
    std::string cmd, args, expected;
  };
  const Case cases[] = {
      {"plugin:app|version", "{}", R"({"ok":"0.5.0"})"},
      {"plugin:app|name", "{}", R"({"ok":"Shell Test"})"},
      {"plugin:app|identifier", "{}", R"({"ok":"com.vellmoor.shelltest"})"},
      {"plugin:app|bundle_type", "{}", R"({"ok":"appimage"})"},
      {"plugin:app|shell_version", "{}", R"({"ok":"1.0.0"})"},
      // Granted, but not something this shell does.
      {"plugin:window|inner_size", "{}", R"({"err":"Command inner_size not found","type":"string"})"},
      {"plugin:app|supports_multiple_windows", "{}",
       R"({"err":"Command supports_multiple_windows not found","type":"string"})"},
      // Not granted: refused before the arguments are read.
      {"plugin:window|set_title", "{}",
       R"({"err":"Command plugin:window|set_title not allowed by ACL","type":"string"})"},
      {"plugin:updater|check", "{}", R"({"err":"Command plugin:updater|check not allowed by ACL","type":"string"})"},
      {"plugin:opener|open_path", "{path: '/etc'}",
       R"({"err":"Command plugin:opener|open_path not allowed by ACL","type":"string"})"},
      {"plugin:nothing", "{}", R"({"err":"Command plugin:nothing not allowed by ACL","type":"string"})"},
      // Arguments of granted operations are checked.
      {"plugin:event|listen", "{target: {kind: 'Any'}, handler: 1}",
       R"({"err":"command listen missing required key event","type":"string"})"},
      {"plugin:event|listen", "{event: 5, target: {kind: 'Any'}, handler: 1}",
       R"({"err":"invalid args `event` for command `listen`: expected a string","type":"string"})"},
      {"plugin:event|unlisten", "{event: 'x'}", R"({"err":"command unlisten missing required key eventId","type":"string"})"},
      // The channel-data fetch is never refused, and there is never data.
      {"plugin:channel|fetch", "{}", R"({"err":"No channel data is waiting to be fetched","type":"string"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.expected) << c.cmd;
}

TEST_F(BridgeTest, ListenersGetEventsUntilTheyStop) {
  start(test::test_config({{"/index.html", kPage}}));
  js(R"(
    window.got = [];
    const handler = window.__VLR_INTERNALS__.transformCallback(e => window.got.push(e));
    window.eventId = await window.__VLR_INTERNALS__.invoke('plugin:event|listen',
        {event: 'news', target: {kind: 'Any'}, handler});
    return null;
  )");
  app_->handle().emit("news", R"({"n":1,"text":"a\u2028b"})");
  app_->handle().emit("other", R"({"n":99})");
  // A page-side emit reaches the page's listeners too.
  EXPECT_EQ(invoke("plugin:event|emit", "{event: 'news', payload: {n: 2}}"), R"({"ok":null})");
  ASSERT_TRUE(test::spin_until([&] { return js("return window.got.length") == "2"; }));
  EXPECT_EQ(js("return JSON.stringify(window.got)"),
            js("return JSON.stringify([{event: 'news', id: window.eventId, payload: {n: 1, text: 'a\\u2028b'}},"
               "{event: 'news', id: window.eventId, payload: {n: 2}}])"));

  // The local step alone stops delivery at once.
  js("window.__VLR_EVENT_INTERNALS__.unregisterListener('news', window.eventId); return null;");
  app_->handle().emit("news", R"({"n":3})");
  test::spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(js("return window.got.length"), "2");
  EXPECT_EQ(invoke("plugin:event|unlisten", "{event: 'news', eventId: window.eventId}"), R"({"ok":null})");

  // A second listener registered after unlisten gets only later events.
  js(R"(
    window.got2 = [];
    const handler = window.__VLR_INTERNALS__.transformCallback(e => window.got2.push(e.payload));
    await window.__VLR_INTERNALS__.invoke('plugin:event|listen', {event: 'news', target: {kind: 'Any'}, handler});
    return null;
  )");
  app_->handle().emit("news", R"({"n":4})");
  ASSERT_TRUE(test::spin_until([&] { return js("return window.got2.length") == "1"; }));
  EXPECT_EQ(js("return JSON.stringify([window.got.length, window.got2])"), R"([2,[{"n":4}]])");
}

TEST_F(BridgeTest, NoProgressEventArrivesAfterItsActionsAnswer) {
  start(test::test_config({{"/index.html", kPage}}));
  for (int round = 0; round < 5; ++round) {
    const std::string out = js(R"(
      const seen = [];
      const handler = window.__VLR_INTERNALS__.transformCallback(e => seen.push(e.payload.step));
      const id = await window.__VLR_INTERNALS__.invoke('plugin:event|listen',
          {event: 'test-progress', target: {kind: 'Any'}, handler});
      const answer = await window.__VLR_INTERNALS__.invoke('progress', {});
      const atAnswer = seen.slice();
      window.__VLR_EVENT_INTERNALS__.unregisterListener('test-progress', id);
      await window.__VLR_INTERNALS__.invoke('plugin:event|unlisten', {event: 'test-progress', eventId: id});
      return JSON.stringify([answer, atAnswer]);
    )");
    EXPECT_EQ(out, R"(["done",[1,2,3,4,5]])");
  }
}

TEST_F(BridgeTest, APageFromAnotherAddressIsRefusedEverything) {
  test::LoopbackServer server;
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  server.start();
  // A window whose page comes from a web server (a development server) is
  // judged as a remote page.
  auto config = test::test_config({{"/index.html", kPage}});
  config.windows.front().url = server.url("/");
  start(std::move(config));
  EXPECT_EQ(webkit_web_view_get_uri(view_), server.url("/"));
  EXPECT_EQ(invoke("echo"), R"({"err":"Command echo not allowed by ACL","type":"string"})");
  EXPECT_EQ(invoke("dashboard_state"), R"({"err":"Command dashboard_state not allowed by ACL","type":"string"})");
  EXPECT_EQ(invoke("plugin:event|listen", "{event: 'x', target: {kind: 'Any'}, handler: 1}"),
            R"({"err":"Command plugin:event|listen not allowed by ACL","type":"string"})");
  EXPECT_EQ(invoke("plugin:app|version"), R"({"err":"Command plugin:app|version not allowed by ACL","type":"string"})");
}

}  // namespace
