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

// Called in the running instance when the application is started again.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// The single-instance service over the D-Bus session bus. The first instance
// owns the name "<identifier>.SingleInstance"; a later start hands its
// arguments and working directory to it and ends with status 0 before any
// window exists. Without a session bus every start runs on its own.
std::unique_ptr<Service> make_single_instance_service(SecondInstanceCallback callback);

// The well-known bus name formed from an application identifier.
std::string single_instance_bus_name(const std::string& identifier);

}  // namespace shell
