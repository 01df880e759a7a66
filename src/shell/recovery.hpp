// The one automatic recovery of a run, and the shell's own stop of the service.
#pragma once

#include <memory>
#include <optional>

#include "host/app.hpp"
#include "shell/state.hpp"
#include "shell/supervisor.hpp"

namespace morvex::shell {

// Waits the back-off, then respawns the service from DaemonLaunchConfig and starts a
// recovering supervisor, unless a stop came in meanwhile. Runs on the supervisor's thread.
void recover_daemon(host::AppHandle app, std::shared_ptr<DaemonChildSlot> slot,
                    std::shared_ptr<DaemonOutputTail> tail, std::shared_ptr<RecoveryFlags> flags,
                    const SupervisorTimings& timings = {});

// Marks the stop as intended, takes the process out of DaemonChildSlot and terminates it
// without waiting. Any number of calls; records not yet registered are skipped.
void stop_daemon(const host::AppHandle& app);
// The same, handing back the terminated process (its handles not yet released), so that a
// caller can wait for it to let go of the port.
std::optional<platform::ChildProcess> stop_daemon_process(const host::AppHandle& app);

}  // namespace morvex::shell
