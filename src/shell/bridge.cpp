// The command bridge: page calls arrive as script messages with a reply, pass
// the access decision, and go to a shell feature or to the application's
// command handler. Answers and events leave through the main queue, and
// reach the page as scripts that the shell runs in it.
#include <cmath>
#include <utility>

#include "base/base64.hpp"
#include "shell/main_queue.hpp"
#include "shell/owned.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell_internal.hpp"

namespace shell {

// ---------------------------------------------------------------------------
// Replies

namespace {

std::string ok_envelope(const std::string& json) { return "{\"ok\":true,\"value\":" + json + "}"; }
std::string error_envelope(const std::string& message) {
  return "{\"ok\":false,\"error\":" + json_quote(message) + "}";
}

// On the main thread: the answer goes to the page that made the call, if
// its window still shows that page.
void deliver(const CallAddress& to, const std::string& envelope) {
  const auto app = to.app.lock();
  if (!app) return;
  WindowEntry* window = app->find_window(to.window);
  if (window && window->bridge) window->bridge->answer(to, envelope);
}

}  // namespace

// Whichever thread answers (or drops the last handle unanswered), the answer
// is posted to the main queue with the call's address: text and a weak
// reference to the application's state, so nothing has to be let go of on
// any particular thread.
struct Reply::State {
  std::string command;
  CallAddress to;
  std::atomic<bool> answered{false};

  State(std::string cmd, CallAddress address) : command(std::move(cmd)), to(std::move(address)) {}
  ~State() {
    if (!answered.exchange(true)) send(error_envelope("Command " + command + " was not answered"));
  }

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    send(std::move(envelope));
  }

 private:
  // Only the one thread that set `answered` gets here.
  void send(std::string envelope) {
    post_to_main([to = std::move(to), text = std::move(envelope)] { deliver(to, text); });
  }
};

void Reply::resolve(std::string json) const { state_->answer(ok_envelope(json)); }
void Reply::reject(std::string message) const { state_->answer(error_envelope(message)); }

Reply make_reply(std::string command, CallAddress to) {
  return Reply(std::make_shared<Reply::State>(std::move(command), std::move(to)));
}

// ---------------------------------------------------------------------------
// Arguments of shell operations, read from the JSON text through the page
// message's script context.

std::string missing_key(const Args& args, std::string_view command, std::string_view key) {
  return args.raw_body() ? bytes_body_reason(command, key) : missing_key_reason(command, key);
}

namespace {

class JsArgs final : public Args {
 public:
  JsArgs(JSCContext* context, const std::string& json) {
    adopt(Owned<JSCValue>(jsc_value_new_from_json(context, json.c_str())));
    jsc_context_clear_exception(context);
  }
  explicit JsArgs(Owned<JSCValue> value) { adopt(std::move(value)); }

  bool has(std::string_view key) const override {
    Owned<JSCValue> v = get(key);
    return v && !jsc_value_is_undefined(v.get()) && !jsc_value_is_null(v.get());
  }
  std::optional<std::string> string(std::string_view key) const override {
    Owned<JSCValue> v = get(key);
    if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
    OwnedText text(jsc_value_to_string(v.get()));
    return std::string(text.get());
  }
  std::optional<double> number(std::string_view key) const override {
    Owned<JSCValue> v = get(key);
    if (!v || !jsc_value_is_number(v.get())) return std::nullopt;
    return jsc_value_to_double(v.get());
  }
  std::unique_ptr<Args> object(std::string_view key) const override {
    Owned<JSCValue> v = get(key);
    if (!v) return nullptr;
    auto out = std::make_unique<JsArgs>(std::move(v));
    if (!out->object_) return nullptr;
    return out;
  }
  std::string json(std::string_view key) const override {
    Owned<JSCValue> v = get(key);
    if (!v || jsc_value_is_undefined(v.get())) return "null";
    OwnedText text(jsc_value_to_json(v.get(), 0));
    return text ? std::string(text.get()) : "null";
  }

 private:
  void adopt(Owned<JSCValue> value) {
    if (value && jsc_value_is_object(value.get()) && !jsc_value_is_array(value.get()) &&
        !jsc_value_is_null(value.get())) {
      object_ = std::move(value);
    }
  }
  Owned<JSCValue> get(std::string_view key) const {
    if (!object_) return nullptr;
    const std::string name(key);
    return Owned<JSCValue>(jsc_value_object_get_property(object_.get(), name.c_str()));
  }
  Owned<JSCValue> object_;
};

// The arguments of a call that sent a raw byte body: no key is present.
class RawBodyArgs final : public Args {
 public:
  bool has(std::string_view) const override { return false; }
  std::optional<std::string> string(std::string_view) const override { return std::nullopt; }
  std::optional<double> number(std::string_view) const override { return std::nullopt; }
  std::unique_ptr<Args> object(std::string_view) const override { return nullptr; }
  std::string json(std::string_view) const override { return "null"; }
  bool raw_body() const override { return true; }
};

std::string not_found(std::string_view command) { return command_not_found(command); }

// A required text argument, or the refusal text.
std::expected<std::string, std::string> required_string(const Args& args, std::string_view command,
                                                         std::string_view key) {
  if (!args.has(key)) return std::unexpected(missing_key(args, command, key));
  auto value = args.string(key);
  if (!value) return std::unexpected(invalid_args(command, key, "expected a string"));
  return *value;
}

std::expected<double, std::string> required_integer(const Args& args, std::string_view command,
                                                    std::string_view key) {
  if (!args.has(key)) return std::unexpected(missing_key(args, command, key));
  auto value = args.number(key);
  if (!value || *value < 0 || std::floor(*value) != *value || *value > 9007199254740991.0) {
    return std::unexpected(invalid_args(command, key, "expected a non-negative integer"));
  }
  return *value;
}

std::string integer_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bridge of one web view

Bridge::Bridge(AppState& app, WindowEntry& window) : app_(app), window_(window) {}

Bridge::~Bridge() {
  if (manager_) {
    if (message_signal_) g_signal_handler_disconnect(manager_.get(), message_signal_);
    const std::string name(kMessageHandler);
    webkit_user_content_manager_unregister_script_message_handler(manager_.get(), name.c_str());
  }
}

void Bridge::attach(WebKitUserContentManager* manager) {
  manager_ = add_ref(manager);
  const std::string name(kMessageHandler);
  const std::string signal = "script-message-with-reply-received::" + name;
  message_signal_ = g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), name.c_str(), nullptr);

  auto add_script = [&](const std::string& source) {
    Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager_.get(), script.get());
  };
  add_script(bridge_script());
  for (const auto& source : app_.page_scripts) add_script(source);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle_message(message, reply);
  return TRUE;
}

// Everything the handler does with the message's script values happens
// here, in the message's own context, before it returns: the shell keeps no
// script value, no script context and no reply beyond it, and makes no
// script value for an answer. The message itself is answered at once; the
// call's answer reaches the page later through Bridge::answer.
void Bridge::handle_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  JSCContext* js = jsc_value_get_context(message);
  auto property = [&](const char* name) -> Owned<JSCValue> {
    if (!jsc_value_is_object(message)) return nullptr;
    return Owned<JSCValue>(jsc_value_object_get_property(message, name));
  };
  auto text_property = [&](const char* name) -> std::optional<std::string> {
    Owned<JSCValue> v = property(name);
    if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
    OwnedText text(jsc_value_to_string(v.get()));
    return std::string(text.get());
  };
  // A call of the page's script interface carries its id (a whole number)
  // and the page's token; anything else is refused here, and runs nothing.
  const std::optional<std::string> token = text_property("token");
  std::optional<std::uint64_t> id;
  if (Owned<JSCValue> v = property("id"); v && jsc_value_is_number(v.get())) {
    const double number = jsc_value_to_double(v.get());
    if (number >= 0 && number <= kMaxCallId && std::floor(number) == number) id = static_cast<std::uint64_t>(number);
  }
  if (!id || !token || token->empty() || token->size() > kMaxPageToken) {
    webkit_script_message_reply_return_error_message(raw_reply, "invalid message: no call id or page token");
    return;
  }
  {
    Owned<JSCValue> taken(jsc_value_new_null(js));
    webkit_script_message_reply_return_value(raw_reply, taken.get());
  }

  const auto command = text_property("cmd");
  Reply reply = make_reply(command.value_or(""), CallAddress{app_.weak_from_this(), window_.label, page_, *token, *id});
  if (!command) {
    reply.reject("invalid message: no command name");
    return;
  }
  std::string args_json = text_property("args").value_or("{}");
  // A byte body travels as base64 text under "bytes".
  std::optional<std::string> raw_body;
  if (auto encoded = text_property("bytes")) {
    raw_body = base::base64_decode(*encoded);
    if (!raw_body) {
      reply.reject("invalid message: the byte body is not base64");
      return;
    }
    args_json = "{}";
  }

  CallInfo call;
  call.command = *command;
  call.window_label = window_.label;
  call.webview_label = window_.label;
  const gchar* uri = webkit_web_view_get_uri(window_.view);
  call.page_url = uri ? uri : "";
  const std::string scheme_prefix = std::string(kScheme) + ":";
  call.local = call.page_url.starts_with(scheme_prefix);

  CallDecision decision;
  if (app_.config.decide_call) {
    CallRequest request{call.command, call.window_label, call.webview_label,
                        call.local ? CallOrigin::local() : CallOrigin::remote(call.page_url)};
    decision = app_.config.decide_call(request);
  } else {
    decision = route_call(call.command);  // no access authority: every call passes
  }
  call.grants = std::move(decision.grants);

  switch (decision.route) {
    case CallDecision::Route::refused:
      reply.reject(std::move(decision.refusal));
      return;
    case CallDecision::Route::channel_fetch:
      // The shell opens no data channels to the page, so there is never
      // anything to fetch.
      reply.reject("No channel data is waiting to be fetched");
      return;
    case CallDecision::Route::shell_operation:
      run_feature(decision.feature, decision.command, raw_body ? nullptr : &args_json, js, call, std::move(reply));
      return;
    case CallDecision::Route::app_command:
      break;
  }
  if (!app_.handler) {
    reply.reject(not_found(decision.command));
    return;
  }
  app_.handler(app_.handle(), Invocation{decision.command, std::move(args_json), window_.label, std::move(raw_body)},
               std::move(reply));
}

void Bridge::run_feature(const std::string& feature, const std::string& command, const std::string* args_json,
                         JSCContext* js, const CallInfo& call, Reply reply) {
  std::unique_ptr<Args> owned;
  if (args_json) owned = std::make_unique<JsArgs>(js, *args_json);
  else owned = std::make_unique<RawBodyArgs>();
  const Args& args = *owned;
  if (feature == "event") {
    event_feature(command, args, call, std::move(reply));
  } else if (feature == "app") {
    app_feature(command, reply);
  } else if (auto it = app_.features.find(feature); it != app_.features.end()) {
    it->second(command, args, call, std::move(reply));
  } else {
    reply.reject(not_found(command));
  }
}

void Bridge::app_feature(std::string_view command, const Reply& reply) {
  const ShellConfig& config = app_.config;
  if (command == "version") return reply.resolve(json_quote(config.version));
  if (command == "name") return reply.resolve(json_quote(config.name));
  if (command == "identifier") return reply.resolve(json_quote(config.identifier));
  if (command == "bundle_type") {
    return reply.resolve(config.bundle_type ? json_quote(*config.bundle_type) : "null");
  }
  if (command == kShellVersionCommand) return reply.resolve(json_quote(kShellVersion));
  reply.reject(not_found(command));
}

void Bridge::event_feature(std::string_view command, const Args& args, const CallInfo&, Reply reply) {
  const std::string cmd(command);
  if (command == "listen") {
    auto event = required_string(args, cmd, "event");
    if (!event) return reply.reject(event.error());
    if (!args.has("target")) return reply.reject(missing_key(args, cmd, "target"));
    auto handler = required_integer(args, cmd, "handler");
    if (!handler) return reply.reject(handler.error());
    const std::uint64_t id = next_event_id_++;
    listeners_.push_back(Listener{*event, id, *handler});
    return reply.resolve(std::to_string(id));
  }
  if (command == "unlisten") {
    auto event = required_string(args, cmd, "event");
    if (!event) return reply.reject(event.error());
    auto id = required_integer(args, cmd, "eventId");
    if (!id) return reply.reject(id.error());
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.event == *event && static_cast<double>(l.event_id) == *id;
    });
    return reply.resolve("null");
  }
  if (command == "emit" || command == "emit_to") {
    auto event = required_string(args, cmd, "event");
    if (!event) return reply.reject(event.error());
    std::optional<std::string> label;  // nothing: every window
    if (command == "emit_to") {
      if (!args.has("target")) return reply.reject(missing_key(args, cmd, "target"));
      // {"kind": "Any"} reaches every window; a target with a label, the
      // windows of that label; any other, none here.
      auto target = args.object("target");
      if (!target) return reply.reject(invalid_args(cmd, "target", "expected an object"));
      if (target->string("kind") != "Any") {
        label = target->string("label");
        if (!label) return reply.resolve("null");
      }
    }
    const std::string payload = args.json("payload");
    for (auto& window : app_.windows) {
      if (label && window->label != *label) continue;
      if (window->bridge) window->bridge->emit(*event, payload);
    }
    return reply.resolve("null");
  }
  reply.reject(not_found(command));
}

void Bridge::emit(const std::string& event, const std::string& payload_json) {
  std::string ids = "[";
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    if (ids.size() > 1) ids += ',';
    ids += "[" + std::to_string(l.event_id) + "," + integer_text(l.handler) + "]";
  }
  ids += "]";
  if (ids == "[]") return;
  run_script(event_dispatch_script(event, ids, payload_json));
}

void Bridge::answer(const CallAddress& to, const std::string& envelope) {
  if (to.page != page_) return;
  run_script(answer_script(to.token, to.id, envelope));
}

// Events and answers alike: in the order they come, and without waiting for
// the script's result, so that no script value comes back to the shell.
void Bridge::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(window_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Bridge::page_changed() {
  ++page_;
  listeners_.clear();
}

}  // namespace shell
