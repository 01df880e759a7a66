#include "shell/recovery.hpp"

#include <iostream>
#include <thread>
#include <utility>
#include <variant>

#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"

namespace morvex::shell {

using host::log::Level;

void recover_daemon(host::AppHandle app, std::shared_ptr<DaemonChildSlot> slot,
                    std::shared_ptr<DaemonOutputTail> tail, std::shared_ptr<RecoveryFlags> flags,
                    const SupervisorTimings& timings) {
    log_shell(Level::Warn,
              [] { return "[shell] daemon recovery attempt starting after short backoff"; });
    std::this_thread::sleep_for(timings.recovery_backoff);

    bool cancelled = false;
    {
        // A stop during the back-off cancels; a poisoned lock counts as a stop.
        auto guard = flags->lock();
        cancelled = guard.poisoned() || guard->intended_shutdown;
    }
    if (cancelled) {
        log_shell(Level::Info,
                  [] { return "[shell] daemon recovery cancelled by intended shutdown"; });
        return;
    }

    auto config = app.state().try_state<DaemonLaunchConfig>();
    if (!config) {
        log_shell(Level::Error,
                  [] { return "[shell] daemon recovery failed: configuration is unavailable"; });
        return;
    }

    {
        auto guard = tail->lock();
        if (!guard.poisoned()) guard->clear();
    }

    if (auto reason = port_taken_reason(*config, timings)) {
        log_shell(Level::Error, [&] { return "[shell] daemon recovery failed: " + *reason; });
        post_error_page(app, std::move(*reason), copy_output_tail(*tail));
        return;
    }

    auto spawned = spawn_daemon(config->program, config->script, config->working_dir, config->env);
    if (auto* error = std::get_if<std::string>(&spawned)) {
        std::string reason = "The background service could not be restarted: " + *error;
        log_shell(Level::Error,
                  [&] { return "[shell] daemon recovery failed to spawn: " + *error; });
        post_error_page(app, std::move(reason), copy_output_tail(*tail));
        return;
    }
    auto child = std::move(std::get<platform::ChildProcess>(spawned));

    if (auto error = capture_daemon_output(child, tail)) {
        // The new process runs on outside the slot; this thread can do nothing more for it.
        std::cerr << *error << std::endl;
        return;
    }

    const int pid = child.pid();
    bool stored = false;
    {
        auto guard = slot->lock();
        if (!guard.poisoned()) {
            // The previous content (normally the process that just ended) is released, not
            // terminated.
            *guard = std::move(child);
            stored = true;
        }
    }
    if (!stored) {
        log_shell(Level::Error,
                  [] { return "[shell] daemon recovery failed to store child handle"; });
        return;  // `child` is released here without being terminated
    }

    // A stop that came after the check above reached only the ended process; the one just
    // stored is ours to end, or it would run on with no supervisor and no stop to reach it.
    bool stopped = false;
    {
        auto guard = flags->lock();
        stopped = guard.poisoned() || guard->intended_shutdown;
    }
    if (stopped) {
        {
            auto guard = slot->lock();
            if (!guard.poisoned() && guard->has_value() && (*guard)->pid() == pid) {
                (void)(*guard)->terminate();
                guard->reset();
            }
        }
        log_shell(Level::Info,
                  [] { return "[shell] daemon recovery cancelled by intended shutdown"; });
        return;
    }
    log_shell(Level::Info,
              [] { return "[shell] daemon recovery spawn succeeded; waiting for readiness"; });

    SupervisorStart start{app,          std::move(slot), std::move(tail), std::move(flags),
                          config->port, timings};
    if (auto error = start_supervisor_thread(std::move(start), true))
        std::cerr << *error << std::endl;
}

std::optional<platform::ChildProcess> stop_daemon_process(const host::AppHandle& app) {
    if (auto flags = app.state().try_state<RecoveryFlags>()) {
        flags->stops.fetch_add(1);
        auto guard = flags->lock();
        if (!guard.poisoned()) guard->intended_shutdown = true;
    }
    auto slot = app.state().try_state<DaemonChildSlot>();
    if (!slot) return std::nullopt;
    auto guard = slot->lock();
    if (guard.poisoned()) return std::nullopt;
    std::optional<platform::ChildProcess> taken = std::move(*guard);
    guard->reset();
    // Terminated while the slot is held, so no supervisor finds a process that is already
    // being ended. An ended process counts as done.
    if (taken) (void)taken->terminate();
    return taken;
}

void stop_daemon(const host::AppHandle& app) {
    // Nothing waits for the process to end.
    (void)stop_daemon_process(app);
}

}  // namespace morvex::shell
