// Refusing plugin actions while a host application that loads the plugin is
// running.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace installer {

// Refuses with "Close the running host applications before continuing: "
// and the listed entries that match a running process (each named once,
// exactly as listed, joined by ", "). An empty list succeeds without looking
// at the processes.
base::Status ensure_hosts_closed(const std::vector<std::string>& host_processes);

// The name a host entry or a process name is compared by: the last path
// component (the whole text when there is none), trailing ".exe" then
// ".app" endings removed (repeatedly), white space trimmed, lower-cased.
std::string normalise_host_name(std::string_view name);

// The names each running process is known by: its short command name, and
// when that was cut to the kernel's 15 bytes, also the file name of its
// executable and the first word of its command line.
std::vector<std::vector<std::string>> running_process_names();

}  // namespace installer
