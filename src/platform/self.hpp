// The running program itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvex::platform {

// The arguments of the current process, program path first.
std::vector<std::string> current_args();
// Starts the running executable again with `args` (after the program path), detached.
// An error text when it cannot be started.
std::optional<std::string> relaunch_self(const std::vector<std::string>& args);

}  // namespace morvex::platform
