/*
 * Opens addresses in the desktop's default handler for the page. DesktopOpener hands one address
 * to GIO. OpenerService installs that opener on the service context along with a link-click page
 * script. It also registers an "opener" feature whose only command, "open_url", validates its
 * arguments and the configured check, then launches on a detached thread and answers through its
 * reply.
 */
#include <gio/gio.h>

#include <thread>

#include "shell/owned.hpp"
#include "shell/page_scripts.hpp"
#include "shell/services.hpp"

namespace shell {
namespace {

class DesktopOpener final : public Opener {
 public:
  base::Status open_url(std::string_view url) override {
    const std::string address(url);
    GError* failure = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failure);
    // The error is owned at once so it is freed on both paths; GIO may report failure without
    // setting it, hence the "unknown error" text.
    Owned<GError, g_error_free> error(failure);
    if (!launched) return base::fail("Failed to open " + address + ": " + (error ? error->message : "unknown error"));
    return {};
  }
};

class OpenerService final : public Service {
 public:
  explicit OpenerService(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "opener"; }

  base::Result<ServiceStart> start(ServiceContext& context) override {
    context.set_opener(opener_);
    context.add_page_script(link_click_script());
    // A copy taken once at start; the feature's lambda captures it by value.
    auto check = context.handle().config().check_open_url;
    context.add_feature("opener", [opener = opener_, check](std::string_view command, const Args& args,
                                                             const CallInfo& call, Reply reply) {
      if (command != "open_url") return reply.reject(command_not_found(command));
      if (!args.has("url")) return reply.reject(missing_key(args, command, "url"));
      auto url = args.string("url");
      if (!url) return reply.reject(invalid_args(command, "url", "expected a string"));
      std::optional<std::string> with;
      if (args.has("with")) {
        with = args.string("with");
        if (!with) return reply.reject(invalid_args(command, "with", "expected a string"));
      }
      std::optional<std::string_view> with_view;
      if (with) with_view = *with;
      // A configured check alone decides. Without one, a plain address is allowed but any "with"
      // handler is refused.
      if (check) {
        auto allowed = check(call.grants, *url, with_view);
        if (!allowed) return reply.reject(allowed.error().to_string());
      } else if (with) {
        return reply.reject("Not allowed to open url " + *url + " with " + *with);
      }
      // Launching the handler may take a moment: keep it off the main loop.
      std::thread([opener, url = std::move(*url), reply = std::move(reply)] {
        auto opened = opener->open_url(url);
        if (opened) {
          reply.resolve("null");
        } else {
          reply.reject(opened.error().to_string());
        }
      }).detach();
    });
    return ServiceStart::proceed;
  }

 private:
  std::shared_ptr<Opener> opener_;
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

std::unique_ptr<Service> make_opener_service(std::shared_ptr<Opener> opener) {
  return std::make_unique<OpenerService>(std::move(opener));
}

}  // namespace shell
