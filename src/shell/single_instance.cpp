#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/owned.hpp"
#include "shell/services.hpp"
#include "shell/user_time.hpp"

namespace shell {
namespace {

// The hand-over. Activate is the first form, which running instances of
// earlier builds know alone, and which this one keeps answering.
// ActivateWithPlatformData adds what the desktop gave the later start, under
// the keys GApplication uses for the same: "activation-token" and
// "desktop-startup-id" (strings).
constexpr const char* kInterface = "com.vellmoor.SingleInstance";
constexpr const char* kMethod = "Activate";
constexpr const char* kMethodWithPlatformData = "ActivateWithPlatformData";
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.vellmoor.SingleInstance'>"
    "    <method name='Activate'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_directory' direction='in'/>"
    "    </method>"
    "    <method name='ActivateWithPlatformData'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_directory' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";
constexpr const char* kActivationToken = "activation-token";
constexpr const char* kDesktopStartupId = "desktop-startup-id";
// The answer of an instance that is ending (its window has closed) to a
// hand-over: it brings nothing forward and lets go of its name soon after.
constexpr const char* kEndingError = "com.vellmoor.SingleInstance.Error.Ending";
// How many times a start asks for the name again after the instance it
// handed over to turned out to be ending, and how long it waits each time
// for that instance to let go of the name.
constexpr int kEndingRounds = 5;
constexpr auto kLetGoLimit = std::chrono::seconds(25);

// This process's command line, from /proc.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::string object_path(const std::string& bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += c == '.' ? '/' : c;
  return path;
}

using OwnedVariant = Owned<GVariant, g_variant_unref>;

std::string take_message(GError* error) {
  Owned<GError, g_error_free> owned(error);
  return owned ? owned->message : "unknown error";
}

class SingleInstanceService final : public Service {
 public:
  explicit SingleInstanceService(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstanceService() override {
    if (!bus_) return;
    // The name goes first: a hand-over that reaches this instance from now
    // on fails, and its start then finds the name free.
    if (owned_) release();
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
  }

  std::string_view name() const override { return "single-instance"; }

  base::Result<ServiceStart> start(ServiceContext& context) override {
    handle_ = context.handle().weak();
    name_ = single_instance_bus_name(context.handle().config().identifier);
    path_ = object_path(name_);

    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) return ServiceStart::proceed;  // no session bus: run without the guarantee
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);

    Owned<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_.get(), path_.c_str(), node->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);

    for (int round = 0;; ++round) {
      const guint32 reply = request_name();
      if (reply == 1 || reply == 4) {  // primary owner (or already owner)
        owned_ = true;
        return ServiceStart::proceed;
      }
      if (reply != 3) return ServiceStart::proceed;  // the bus refused to answer: run on our own

      // Another instance owns the name: hand over and end. An instance on
      // its way out brings no window forward: once it has let go of the
      // name, this start asks for the name again.
      const std::string owner = name_owner();
      if (owner.empty() && round < kEndingRounds) continue;  // let go of meanwhile
      auto handed = hand_over(context.launch_tokens());
      if (handed) break;
      if (round < kEndingRounds && let_go(owner, handed.error().ending)) continue;
      return base::fail("failed to forward arguments to the running instance: " + handed.error().message);
    }
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    return ServiceStart::exit_success;
  }

  void before_restart() override {
    if (owned_) release();
  }

  void restart_failed() override {
    if (bus_ && !owned_) owned_ = request_name() == 1;
  }

 private:
  struct HandOverFailure {
    std::string message;
    bool ending = false;  // the instance said it is ending
  };

  static HandOverFailure failure_of(GError* error) {
    Owned<gchar, g_free> remote(error ? g_dbus_error_get_remote_error(error) : nullptr);
    const bool ending = remote && g_strcmp0(remote.get(), kEndingError) == 0;
    return {take_message(error), ending};
  }

  // Hands this start's arguments, working folder and launch tokens to the
  // instance that owns the name; why not when that fails.
  std::expected<void, HandOverFailure> hand_over(const LaunchTokens& launch) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::vector<std::string> args = own_arguments();
    const auto arguments = [&] {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& a : args) g_variant_builder_add(&builder, "s", a.c_str());
      return g_variant_builder_end(&builder);
    };
    const auto call = [&](const char* method, GVariant* parameters, GError** error) {
      return OwnedVariant(g_dbus_connection_call_sync(bus_.get(), name_.c_str(), path_.c_str(), kInterface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000,
                                                      nullptr, error));
    };

    GError* error = nullptr;
    if (!launch.activation_token.empty() || !launch.desktop_startup_id.empty()) {
      GVariantBuilder platform;
      g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
      if (!launch.activation_token.empty())
        g_variant_builder_add(&platform, "{sv}", kActivationToken,
                              g_variant_new_string(launch.activation_token.c_str()));
      if (!launch.desktop_startup_id.empty())
        g_variant_builder_add(&platform, "{sv}", kDesktopStartupId,
                              g_variant_new_string(launch.desktop_startup_id.c_str()));
      if (call(kMethodWithPlatformData, g_variant_new("(@assa{sv})", arguments(), cwd.c_str(), &platform), &error))
        return {};
      // A running instance of an earlier build knows only Activate, which
      // takes no tokens: its window comes forward as far as it can without.
      if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return std::unexpected(failure_of(error));
      g_clear_error(&error);
    }
    if (call(kMethod, g_variant_new("(@ass)", arguments(), cwd.c_str()), &error)) return {};
    return std::unexpected(failure_of(error));
  }

  // The unique name of the connection that owns the name; empty when none
  // does (or the bus does not say).
  std::string name_owner() {
    OwnedVariant reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner ? owner : "";
  }

  // After a failed hand-over to `owner`: whether it has let go of the name
  // (it ended, or was ending and gave the name up as it went). An instance
  // that said it is ending is waited for, up to kLetGoLimit; any other
  // failure of an instance that still holds the name stands.
  bool let_go(const std::string& owner, bool ending) {
    const auto end = std::chrono::steady_clock::now() + kLetGoLimit;
    for (;;) {
      if (name_owner() != owner) return true;
      if (!ending || std::chrono::steady_clock::now() > end) return false;
      g_usleep(50'000);
    }
  }

  // org.freedesktop.DBus.RequestName with DO_NOT_QUEUE; 0 when the call fails.
  guint32 request_name() {
    OwnedVariant reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return 0;
    guint32 code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    return code;
  }

  void release() {
    OwnedVariant reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    owned_ = false;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SingleInstanceService*>(data);
    const bool with_platform_data = g_strcmp0(method, kMethodWithPlatformData) == 0;
    const GVariantType* type = with_platform_data ? G_VARIANT_TYPE("(assa{sv})") : G_VARIANT_TYPE("(ass)");
    if ((!with_platform_data && g_strcmp0(method, kMethod) != 0) || !g_variant_is_of_type(parameters, type)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "Unknown method");
      return;
    }
    OwnedVariant arg_list(g_variant_get_child_value(parameters, 0));
    OwnedVariant cwd(g_variant_get_child_value(parameters, 1));
    std::vector<std::string> args;
    for (gsize i = 0; i < g_variant_n_children(arg_list.get()); ++i) {
      OwnedVariant arg(g_variant_get_child_value(arg_list.get(), i));
      args.emplace_back(g_variant_get_string(arg.get(), nullptr));
    }
    std::string dir = g_variant_get_string(cwd.get(), nullptr);
    LaunchTokens launch;
    if (with_platform_data) {
      OwnedVariant platform(g_variant_get_child_value(parameters, 2));
      const auto text = [&](const char* key) {
        const gchar* value = nullptr;
        return g_variant_lookup(platform.get(), key, "&s", &value) ? std::string(value) : std::string();
      };
      launch.activation_token = text(kActivationToken);
      launch.desktop_startup_id = text(kDesktopStartupId);
    }
    std::string startup_id = startup_id_for_display(launch, is_x11_display(gdk_display_get_default()));
    auto handle = self->handle_.lock();
    if (!handle || handle->ending()) {
      // The window has closed and the program is on its way out: the later
      // start runs on its own once this instance has let go of the name.
      g_dbus_method_invocation_return_dbus_error(invocation, kEndingError, "The running instance is ending");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->callback_) self->callback_(*handle, std::move(args), std::move(dir), std::move(startup_id));
  }

  SecondInstanceCallback callback_;
  AppHandle::Weak handle_;
  std::string name_;
  std::string path_;
  Owned<GDBusConnection> bus_;
  guint registration_ = 0;
  bool owned_ = false;
};

}  // namespace

std::string startup_id_for_display(const LaunchTokens& launch, bool x11) {
  if (x11 || launch.activation_token.empty()) return launch.desktop_startup_id;
  return launch.activation_token;
}

std::string single_instance_bus_name(const std::string& identifier) {
  // Bus names allow letters, digits, '_' and '-' in dot-separated elements;
  // no element may start with a digit.
  std::string name;
  bool element_start = true;
  for (char c : identifier) {
    if (c == '.') {
      name += '.';
      element_start = true;
      continue;
    }
    const bool ok = g_ascii_isalnum(c) || c == '_';
    if (element_start && g_ascii_isdigit(c)) name += '_';
    name += ok ? c : '_';
    element_start = false;
  }
  return name + ".SingleInstance";
}

std::unique_ptr<Service> make_single_instance_service(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceService>(std::move(callback));
}

}  // namespace shell
