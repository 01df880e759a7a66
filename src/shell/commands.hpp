// The shell's six page commands.
#pragma once

#include "host/app.hpp"
#include "shell/supervisor.hpp"

namespace morvex::shell {

// Handles restart_daemon, close_app, updater_version, updater_state, updater_relaunch and
// kill_daemon_for_update (names compared exactly) and answers each call once (restart_daemon
// after it returns); false for any other name, which is left unanswered.
bool handle_shell_command(host::Invocation& invocation);

// Stops the service, respawns it from DaemonLaunchConfig and starts a new supervisor; called on
// the main thread, which it never keeps waiting. `responder` is answered with null once the new
// supervisor runs, or with the command's error text, later and from whichever thread finishes.
void restart_daemon(const host::AppHandle& app, host::Responder responder,
                    const SupervisorTimings& timings = {});

}  // namespace morvex::shell
