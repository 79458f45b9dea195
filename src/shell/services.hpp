// The shell's services: the link opener and the single-instance hand-over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

// The link opener, feature "opener": `open_url` {url, with?} from the page
// (after the configured address check), the click handler for links in the
// page, and AppHandle::opener() for the application's own use.
std::unique_ptr<Service> make_opener_service(std::shared_ptr<Opener> opener);

// Called in the running instance when the application is started again,
// with the later start's arguments and working directory, and the startup id
// of its launch for this instance's display (see WindowRef::set_focus; empty
// when the launch gave it none).
using SecondInstanceCallback = std::function<void(const AppHandle&, std::vector<std::string> args,
                                                  std::string cwd, std::string startup_id)>;

// The single-instance service over the D-Bus session bus. The first instance
// owns the name "<identifier>.SingleInstance"; a later start hands its
// arguments, working directory and launch tokens (ServiceContext::
// launch_tokens) to it and ends with status 0 before any window exists. It
// still reaches a running instance of an earlier build, which takes the
// arguments and working directory alone. An instance that is ending (its
// window has closed) turns a hand-over away as ending and lets go of the
// name as its shell goes; a start that meets one on its way out, or one that
// ends without an answer, asks for the name again and runs on its own.
// Without a session bus every start runs on its own.
std::unique_ptr<Service> make_single_instance_service(SecondInstanceCallback callback);

// The launch token a display understands, as GTK's own applications choose
// it: on X11 the startup id alone; elsewhere (Wayland) the activation token,
// else the startup id, which launchers that set no activation token fill
// with one. Empty when the launch gave none of these.
std::string startup_id_for_display(const LaunchTokens& launch, bool x11);

// The well-known bus name formed from an application identifier.
std::string single_instance_bus_name(const std::string& identifier);

}  // namespace shell
