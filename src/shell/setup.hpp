// The setup hook: starts the workspace service and its supervisor once the window exists.
#pragma once

#include <string>

#include "host/app.hpp"
#include "shell/supervisor.hpp"

namespace morvex::shell {

host::MaybeError setup_shell(host::AppHandle app);
// The same with other supervisor timings (tests).
host::MaybeError setup_shell_with(host::AppHandle app, const SupervisorTimings& timings);

// A stop that leaves nothing to run: the message goes to standard error and to the log, a
// service that already runs is terminated, and the application ends with exit code 1.
void stop_program(const host::AppHandle& app, const std::string& message);

}  // namespace morvex::shell
