#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/owned.hpp"
#include "shell/services.hpp"

namespace shell {
namespace {

constexpr const char* kInterface = "com.vellmoor.SingleInstance";
constexpr const char* kMethod = "Activate";
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.vellmoor.SingleInstance'>"
    "    <method name='Activate'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_directory' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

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
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
    if (owned_) release();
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

    const guint32 reply = request_name();
    if (reply == 1 || reply == 4) {  // primary owner (or already owner)
      owned_ = true;
      return ServiceStart::proceed;
    }
    if (reply != 3) return ServiceStart::proceed;  // the bus refused to answer: run on our own

    // Another instance owns the name: hand over and end.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : own_arguments()) g_variant_builder_add(&args, "s", a.c_str());
    GError* error = nullptr;
    OwnedVariant result(g_dbus_connection_call_sync(bus_.get(), name_.c_str(), path_.c_str(), kInterface, kMethod,
                                                    g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr, &error));
    if (!result) {
      return base::fail("failed to forward arguments to the running instance: " + take_message(error));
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
    if (g_strcmp0(method, kMethod) != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "Unknown method");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    Owned<GVariantIter, g_variant_iter_free> owned_iter(iter);
    std::vector<std::string> args;
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
    std::string dir = cwd;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto handle = self->handle_.lock();
    if (self->callback_ && handle) self->callback_(*handle, std::move(args), std::move(dir));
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
