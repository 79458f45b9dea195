// Runs part of a test in a child process: as another account, or with a
// group database of the test's own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace elevation_test {

// Runs `body` in a child process and gives the text it returns; none where
// the child returns none (it cannot set itself up) or cannot be started.
std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& body);

// `body` in a child process that sees `group_file` as /etc/group
// (bind-mounted in a mount namespace of its own); none where the child cannot
// have such a namespace.
std::optional<std::string> with_group_file(const std::filesystem::path& group_file,
                                           const std::function<std::optional<std::string>()>& body);

}  // namespace elevation_test
