// The command bridge in a real web view: page commands, shell operations,
// refusals, events and their order against answers, which page an answer
// reaches, and what the shell hands the script engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"
#include "shell_harness.hpp"
#include "support/loopback_server.hpp"

// What the shell hands WebKit's script engine, watched at the libraries'
// door: the functions below come before the libraries' own, note every call
// that this program's code makes, and pass it on. WebKit wants a script
// value only in the context of the message it answers, inside that
// message's handler: a value of a context of the program's own, or one
// handed over after the handler has returned, ends up freed under the
// engine's feet.
namespace watch {

std::atomic<int> contexts_made{0};
std::atomic<int> values_returned{0};
// Reply values handed over outside the handler of their message, or made in
// another script context than the message's, and references to a reply
// taken or given back outside that handler.
std::atomic<int> astray{0};

// The handler signal and the message being handled (main thread only).
guint message_signal = 0;
gpointer handled_manager = nullptr;
JSCContext* handled_context = nullptr;

// Whether the call that reached the function calling this came from this
// program's own code (WebKit makes its own calls too).
bool from_program(void* caller) {
  static Dl_info self = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&from_program), &info);
    return info;
  }();
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fbase == self.dli_fbase;
}

// Whether the message handler of `handled_manager` runs right now.
bool in_handler() {
  if (!handled_manager) return false;
  GSignalInvocationHint* hint = g_signal_get_invocation_hint(handled_manager);
  return hint && hint->signal_id == message_signal;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Notes the manager and the message's context of every page message, ahead
// of the bridge's handler.
gboolean note_message(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 2 || !G_VALUE_HOLDS(&params[1], JSC_TYPE_VALUE)) return TRUE;
  auto* message = static_cast<JSCValue*>(g_value_get_object(&params[1]));
  handled_manager = g_value_get_object(&params[0]);
  handled_context = message ? jsc_value_get_context(message) : nullptr;
  return TRUE;
}

// Watches from now until it goes.
struct Watch {
  gpointer manager_class = nullptr;  // keeps the handler signal there
  gulong hook = 0;
  Watch() : manager_class(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER)) {
    message_signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(message_signal, 0, note_message, nullptr, nullptr);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    g_signal_remove_emission_hook(message_signal, hook);
    g_type_class_unref(manager_class);
    handled_manager = nullptr;
    handled_context = nullptr;
  }
};

}  // namespace watch

extern "C" JSCContext* jsc_context_new(void) {
  if (watch::from_program(__builtin_return_address(0))) ++watch::contexts_made;
  return watch::real<JSCContext* (*)()>("jsc_context_new")();
}

extern "C" JSCContext* jsc_context_new_with_virtual_machine(JSCVirtualMachine* vm) {
  if (watch::from_program(__builtin_return_address(0))) ++watch::contexts_made;
  return watch::real<JSCContext* (*)(JSCVirtualMachine*)>("jsc_context_new_with_virtual_machine")(vm);
}

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  if (watch::from_program(__builtin_return_address(0))) {
    ++watch::values_returned;
    if (!watch::in_handler() || jsc_value_get_context(value) != watch::handled_context) ++watch::astray;
  }
  watch::real<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value")(reply,
                                                                                                          value);
}

extern "C" WebKitScriptMessageReply* webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
  if (watch::from_program(__builtin_return_address(0)) && !watch::in_handler()) ++watch::astray;
  return watch::real<WebKitScriptMessageReply* (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_ref")(
      reply);
}

extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  if (watch::from_program(__builtin_return_address(0)) && !watch::in_handler()) ++watch::astray;
  watch::real<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref")(reply);
}

namespace {

constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

// Reply handles that "keep" and "hold" jobs still own after they finish, in
// the order the jobs ran; a handle let go of leaves its place empty.
struct HeldReplies {
  std::mutex mutex;
  std::vector<std::optional<shell::Reply>> replies;

  void add(shell::Reply reply) {
    std::lock_guard lock(mutex);
    replies.emplace_back(std::move(reply));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  // Answers the held handle `index` with `json`, on a worker thread.
  void resolve_on_worker(std::size_t index, std::string json) {
    std::thread([this, index, json = std::move(json)] {
      std::lock_guard lock(mutex);
      replies.at(index)->resolve(json);
    }).join();
  }
  // Drops the held handle `index` on a worker thread, unanswered if it was.
  void drop_on_worker(std::size_t index) {
    std::thread([this, index] {
      std::lock_guard lock(mutex);
      replies.at(index).reset();
    }).join();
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
// How many "tally" calls have run.
std::atomic<int> tallied{0};

// What the "quoting" command answers, by the index it is given: whether it
// resolves (with JSON text) or rejects (with a plain text), the text, and
// what the page gets, as a script expression.
struct Quoting {
  bool resolves;
  std::string native;
  std::string page;
};
const std::vector<Quoting>& quoting_cases() {
  using namespace std::string_literals;
  static const std::vector<Quoting> cases = {
      // Line and paragraph separators, escaped and as they are, quotes,
      // backslashes and markup, in results and in refusals.
      {true, R"("a\u2028b\u2029c")", R"('a\u2028b\u2029c')"},
      {true, "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", R"('a\u2028b\u2029c')"},
      {true, R"({"q":"\"'`","s":"\\","tag":"</script><!--"})", R"({q: '"\'`', s: '\\', tag: '</script><!--'})"},
      {false, "a\xE2\x80\xA8" R"(b\"c')" "\n</script>\x01", R"('a\u2028b\\"c\'\n</script>\x01')"},
      // An error record's text reaches the page as the text it is.
      {false, R"({"code":"unknown","summary":"\u00fc ü"})", R"('{"code":"unknown","summary":"\\u00fc ü"}')"},
      // Text beyond the basic plane, and bytes that are not UTF-8 (each
      // becomes U+FFFD).
      {false, "\xF0\x9F\x8E\x9E", R"('\u{1F39E}')"},
      {false, "a\xFF\xFE" "b\xC3", R"('a\uFFFD\uFFFDb\uFFFD')"},
      {true, "\"a\xFF\"", R"('a\uFFFD')"},
      // A NUL keeps what follows it.
      {false, "a\0b"s, R"('a\0b')"},
      {true, R"("a\u0000b")", R"('a\0b')"},
  };
  return cases;
}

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
  if (call.command == "not_json") return reply.resolve("{not json");
  if (call.command == "tally") {
    ++tallied;
    return reply.resolve("null");
  }
  if (call.command == "quoting") {
    const auto& c = quoting_cases().at(std::stoul(call.args_json.substr(call.args_json.find(':') + 1)));
    return c.resolves ? reply.resolve(c.native) : reply.reject(c.native);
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

// Run ahead of the shell's script interface: the random bits of the page
// token come out the same in every document, so that the token tells no
// page from another (the page's other random numbers stay random).
constexpr const char* kSameTokenScript = R"(
  (function () {
    var crypto = window.crypto;
    var random = crypto.getRandomValues.bind(crypto);
    crypto.getRandomValues = function (array) {
      if (window.tokenFixed) return random(array);
      window.tokenFixed = true;
      return array.fill(0x5eed);
    };
  })();
)";

class BridgeTest : public test::ShellTest {
 protected:
  void start(shell::ShellConfig config) {
    config.web_data_directory = dir_ / "web";
    open(shell::Builder().command_handler(test_commands).build(std::move(config)));
  }

  // Loads `view`'s page again by `go` and waits until the new document has
  // loaded.
  void load_again(WebKitWebView* view, const std::function<void(WebKitWebView*)>& go) {
    ASSERT_TRUE(test::run_js(view, "window.marker = 1; return null;").has_value());
    go(view);
    ASSERT_TRUE(test::spin_until([&] {
      auto marker = test::run_js(view, "return typeof window.marker");
      return marker && *marker == "undefined";
    }));
    ASSERT_TRUE(test::wait_loaded(view));
  }

  // From now on every document of `view` has the same page token (see
  // kSameTokenScript); loads the page again with it.
  void same_token_from_now_on(WebKitWebView* view) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_remove_all_scripts(manager);
    for (const std::string& source : {std::string(kSameTokenScript), shell::bridge_script()}) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    }
    load_again(view, [](WebKitWebView* v) { webkit_web_view_reload(v); });
    auto fixed = test::run_js(view, "return String(window.tokenFixed)");
    ASSERT_TRUE(fixed.has_value()) << fixed.error().to_string();
    ASSERT_EQ(*fixed, "true") << "the page made its token without the fixed random bits";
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

// Results and refusals reach the page exactly as the commands gave them,
// whatever characters they hold; bytes that are not UTF-8 become U+FFFD.
TEST_F(BridgeTest, AnswersReachThePageAsTheCommandsGaveThem) {
  start(test::test_config({{"/index.html", kPage}}));
  const auto& cases = quoting_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string outcome = cases[i].resolves ? "ok" : "err";
    EXPECT_EQ(js("let got; try { got = {ok: await window.__VLR_INTERNALS__.invoke('quoting', {n: " + std::to_string(i) +
                 "})}; } catch (e) { got = {err: e}; }\n"
                 "const expected = {" + outcome + ": " + cases[i].page + "};\n"
                 "return JSON.stringify(got) === JSON.stringify(expected) ? 'same' : JSON.stringify([got, expected]);"),
              "same")
        << "case " << i;
  }
  // A result that is not JSON is refused as an invalid reply.
  EXPECT_EQ(js("try { await window.__VLR_INTERNALS__.invoke('not_json', {}); return 'resolved'; } "
               "catch (e) { return typeof e === 'string' && e.startsWith('invalid reply: ') ? 'refused' : e; }"),
            "refused");
}

// A message that the page's script interface did not make (no call id and
// page token) is refused where it comes, and runs nothing; one with a call
// id and a token that is not the page's is taken, but its answer settles
// nothing of the page's.
TEST_F(BridgeTest, MessagesWithoutACallOfThePageAreRefusedOrGoUnanswered) {
  start(test::test_config({{"/index.html", kPage}}));
  const int tallied_before = tallied.load();
  const std::string refused = R"("refused: invalid message: no call id or page token")";
  const std::string messages[] = {
      "'tally'",
      "{cmd: 'tally', args: '{}'}",
      "{cmd: 'tally', args: '{}', id: 1}",
      "{cmd: 'tally', args: '{}', token: '0123456789abcdef0123456789abcdef'}",
      "{cmd: 'tally', args: '{}', id: -1, token: '0123456789abcdef0123456789abcdef'}",
      "{cmd: 'tally', args: '{}', id: 1.5, token: '0123456789abcdef0123456789abcdef'}",
      "{cmd: 'tally', args: '{}', id: '1', token: '0123456789abcdef0123456789abcdef'}",
      "{cmd: 'tally', args: '{}', id: 1, token: 7}",
      "{cmd: 'tally', args: '{}', id: 1, token: ''}",
  };
  for (const auto& message : messages) {
    EXPECT_EQ(js("try { return JSON.stringify('answered: ' + JSON.stringify("
                 "await window.webkit.messageHandlers.vlrBridge.postMessage(" + message + "))); } "
                 "catch (e) { return JSON.stringify('refused: ' + (typeof e === 'string' ? e : e && e.message)); }"),
              refused)
        << message;
  }
  // A message is taken or refused in its handler, before the page hears
  // which: one that is taken runs its command there and then.
  EXPECT_EQ(js("return JSON.stringify(await window.webkit.messageHandlers.vlrBridge.postMessage("
               "{cmd: 'tally', args: '{}', id: 1, token: 'ffffffffffffffffffffffffffffffff'}))"),
            "null");
  EXPECT_EQ(tallied.load(), tallied_before + 1) << "refused messages ran their command, or the one taken did not";

  // The page's own first call, held, and a message made elsewhere with the
  // same call id: its answer, given at once, does not settle the page's.
  const std::size_t held_before = held.size();
  js("window.mine = null; window.__VLR_INTERNALS__.invoke('hold', {}).then((v) => { window.mine = 'answered ' + v; },"
     "(e) => { window.mine = 'failed ' + e; }); return null;");
  ASSERT_TRUE(test::spin_until([&] { return held.size() == held_before + 1; }));
  EXPECT_EQ(js("return JSON.stringify(await window.webkit.messageHandlers.vlrBridge.postMessage("
               "{cmd: 'echo', args: '{\"a\":1}', id: 1, token: 'ffffffffffffffffffffffffffffffff'}))"),
            "null");
  // Answers keep their order: the page's next call is answered after it.
  EXPECT_EQ(invoke("nothing"), R"({"ok":null})");
  EXPECT_EQ(js("return String(window.mine)"), "null");
  held.resolve_on_worker(held_before, "\"mine\"");
  EXPECT_TRUE(test::spin_until([&] { return js("return String(window.mine)") != "null"; }));
  EXPECT_EQ(js("return String(window.mine)"), "answered mine");
  held.drop_on_worker();
}

// An answer reaches the page that made the call, and no page after it:
// once the page has been reloaded, loaded again or lost with its web
// process, the answer of a call it made goes nowhere, although the new
// page's first call has the same call id. The window counts the pages it
// shows for this: it holds even where two documents' tokens are the same.
TEST_F(BridgeTest, AnAnswerReachesOnlyThePageThatMadeTheCall) {
  start(test::test_config({{"/index.html", kPage}}));
  struct Case {
    std::string how;
    std::function<void(WebKitWebView*)> go;
  };
  const Case cases[] = {
      {"reloaded", [](WebKitWebView* view) { webkit_web_view_reload(view); }},
      {"loaded again", [](WebKitWebView* view) { webkit_web_view_load_uri(view, "vellmoor://localhost/index.html"); }},
      {"lost with its web process",
       [](WebKitWebView*) {
         for (pid_t pid : test::own_web_processes()) ::kill(pid, SIGKILL);
       }},
  };
  for (const bool same_token : {false, true}) {
    if (same_token) {
      ASSERT_NO_FATAL_FAILURE(same_token_from_now_on(view_));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.how + (same_token ? ", the same token in every document" : ""));
      // A fresh page, whose first call is held.
      ASSERT_NO_FATAL_FAILURE(load_again(view_, [](WebKitWebView* view) { webkit_web_view_reload(view); }));
      const std::size_t first = held.size();
      js("window.__VLR_INTERNALS__.invoke('hold', {}); return null;");
      ASSERT_TRUE(test::spin_until([&] { return held.size() == first + 1; }));
      ASSERT_NO_FATAL_FAILURE(load_again(view_, c.go));
      js("window.outcome = null; window.__VLR_INTERNALS__.invoke('hold', {}).then((v) => { window.outcome = 'answered ' + v; },"
         "(e) => { window.outcome = 'failed ' + e; }); return null;");
      ASSERT_TRUE(test::spin_until([&] { return held.size() == first + 2; }));
      held.resolve_on_worker(first, "\"for the page that went\"");
      // Answers keep their order: the page's next call is answered after it.
      EXPECT_EQ(invoke("nothing"), R"({"ok":null})");
      EXPECT_EQ(js("return String(window.outcome)"), "null");
      held.resolve_on_worker(first + 1, "\"for this page\"");
      EXPECT_TRUE(test::spin_until([&] { return js("return String(window.outcome)") != "null"; }));
      EXPECT_EQ(js("return String(window.outcome)"), "answered for this page");
    }
  }
  held.drop_on_worker();
}

// A call whose window has closed is answered into nothing, from a worker
// and when its last handle goes unanswered: not into the window that is
// still open, although its page has calls of the same ids under the same
// token, in the same count of pages.
TEST_F(BridgeTest, AnAnswerAfterItsWindowClosedGoesNowhere) {
  auto config = test::test_config({{"/index.html", kPage}});
  shell::WindowConfig second = config.windows.front();
  second.label = "other";
  config.windows.push_back(second);
  start(std::move(config));
  WebKitWebView* other = app_->web_view("other");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(test::wait_loaded(other));
  ASSERT_NO_FATAL_FAILURE(same_token_from_now_on(view_));
  ASSERT_NO_FATAL_FAILURE(same_token_from_now_on(other));
  auto in_other = [&](const std::string& body) {
    auto result = test::run_js(other, body);
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result.value_or("");
  };

  // Each page makes two calls, 1 and 2; the other page's one after the other.
  const std::size_t first = held.size();
  js("window.__VLR_INTERNALS__.invoke('hold', {}); window.__VLR_INTERNALS__.invoke('hold', {}); return null;");
  ASSERT_TRUE(test::spin_until([&] { return held.size() == first + 2; }));
  in_other("window.outcomes = [null, null]; return null;");
  for (int call = 0; call < 2; ++call) {
    in_other("window.__VLR_INTERNALS__.invoke('hold', {}).then((v) => { window.outcomes[" + std::to_string(call) +
             "] = 'answered ' + v; }, (e) => { window.outcomes[" + std::to_string(call) +
             "] = 'failed ' + e; }); return null;");
    ASSERT_TRUE(test::spin_until([&] { return held.size() == first + 3 + call; }));
  }

  gtk_widget_destroy(GTK_WIDGET(app_->gtk_window("main")));
  EXPECT_EQ(app_->web_view("main"), nullptr);
  held.resolve_on_worker(first, "\"late\"");
  held.drop_on_worker(first + 1);
  // Answers keep their order: the other page's next call is answered after
  // them, and the other page's calls still wait for their own.
  EXPECT_EQ(in_other("return JSON.stringify(await window.__VLR_INTERNALS__.invoke('nothing', {}))"), "null");
  EXPECT_EQ(in_other("return JSON.stringify(window.outcomes)"), "[null,null]");
  held.resolve_on_worker(first + 2, "\"its own\"");
  held.drop_on_worker(first + 3);
  EXPECT_TRUE(test::spin_until([&] { return in_other("return String(window.outcomes.includes(null))") == "false"; }));
  EXPECT_EQ(in_other("return JSON.stringify(window.outcomes)"),
            R"(["answered its own","failed Command hold was not answered"])");
  held.drop_on_worker();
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

// Whichever thread answers a call or lets go of it last, unanswered, the
// page gets one answer; and the shell hands the script engine no value of
// its own for it: none made in a script context of its own (it makes none),
// none outside the handler of the call's message, no reply kept beyond it.
TEST_F(BridgeTest, EveryCallIsAnsweredOnceWithNoScriptValueOfTheShells) {
  watch::Watch watching;
  const int contexts_before = watch::contexts_made.load();
  const int values_before = watch::values_returned.load();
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
      // shell operations, answered and refused
      {"plugin:app|version", "{}", R"(["\"0.5.0\""])"},
      {"plugin:event|listen", "{}", R"(["command listen missing required key event"])"},
      {"plugin:window|set_title", "{}", R"(["Command plugin:window|set_title not allowed by ACL"])"},
  };
  for (const auto& c : cases) {
    const int astray_before = watch::astray.load();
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
    EXPECT_EQ(watch::astray.load() - astray_before, 0)
        << c.command << ": script values or replies handled outside their message's handler";
  }
  EXPECT_EQ(watch::contexts_made.load() - contexts_before, 0) << "script contexts made by the shell";
  // The watch saw the shell's answers go by (it is not blind).
  EXPECT_GT(watch::values_returned.load() - values_before, 0);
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
// longer than it takes to handle the message: were it the one to let go of
// the web view's context last, long after the call came, the engine could
// take the whole program down.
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
  // Answers keep their order with events: the next call is answered after it.
  EXPECT_EQ(invoke("nothing"), R"({"ok":null})");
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
