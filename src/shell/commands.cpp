#include "shell/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"
#include "shell/recovery.hpp"
#include "shell/setup.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

namespace {

constexpr std::chrono::milliseconds kStoppedServiceWait{2000};
constexpr std::string_view kRestartCancelled =
    "the restart was cancelled: the background service was stopped";

// Answers null once what the ended service wrote is in the log, so that an install and a
// relaunch that follow lose none of it. The wait runs on a thread of its own, so the window
// goes on meanwhile; without one it runs here, bounded all the same.
void answer_once_drained(host::Responder responder) {
    auto shared = std::make_shared<host::Responder>(std::move(responder));
    try {
        std::thread([shared] {
            (void)drain_daemon_output();
            shared->resolve(nullptr);
        }).detach();
        return;
    } catch (const std::system_error&) {
    }
    (void)drain_daemon_output();
    shared->resolve(nullptr);
}

// The records a restart works on, looked up when it is asked for (records are never removed).
struct RestartRecords {
    std::shared_ptr<DaemonLaunchConfig> config;
    std::shared_ptr<DaemonChildSlot> slot;
    std::shared_ptr<DaemonOutputTail> tail;
    std::shared_ptr<RecoveryFlags> flags;
};

// The restarts asked for and not yet carried out. One thread at a time waits for the services
// they stopped and checks the port, so that the window never waits for either; the start that
// follows runs on the main thread, where every stop runs too, so no service is started after a
// later stop (the program's exit begins with one). A request that comes while one is under way
// takes its place, and every caller is answered with the outcome of the newest.
struct PendingRestarts {
    std::mutex mutex;
    bool checking = false;                        // a thread waits and checks
    std::uint64_t newest = 0;                     // the stop count after the newest's own stop
    std::vector<platform::ChildProcess> stopped;  // what the requests stopped, maybe still ending
    std::vector<host::Responder> callers;         // waiting for the newest's outcome
    SupervisorTimings timings;                    // the newest's
};

std::shared_ptr<PendingRestarts> pending_restarts(const host::AppHandle& app) {
    auto& registry = app.state();
    if (auto pending = registry.try_state<PendingRestarts>()) return pending;
    registry.manage(std::make_shared<PendingRestarts>());
    return registry.try_state<PendingRestarts>();
}

// Clear the tail, spawn, capture, store, clear the stop flag, start the supervisor; on the main
// thread, once the stopped services have ended (or the wait has run out) and `taken` tells
// whether another program holds the port.
host::MaybeError start_restarted_service(const host::AppHandle& app, const RestartRecords& r,
                                         std::uint64_t request,
                                         const std::optional<std::string>& taken,
                                         const SupervisorTimings& timings) {
    // A stop since the request's own (a close, the window's end, a stop for an update) wins.
    if (r.flags->stops.load() != request) return std::string(kRestartCancelled);
    {
        auto guard = r.tail->lock();
        if (!guard.poisoned()) guard->clear();
    }

    if (taken) {
        log_shell(host::log::Level::Error, [&] { return "[shell] " + *taken; });
        post_error_page(app, *taken, {});
        return taken;
    }

    auto spawned =
        spawn_daemon(r.config->program, r.config->script, r.config->working_dir, r.config->env);
    if (auto* error = std::get_if<std::string>(&spawned))
        return "failed to restart the background service: " + *error;
    auto child = std::move(std::get<platform::ChildProcess>(spawned));

    if (auto error = capture_daemon_output(child, r.tail)) {
        stop_program(app, *error);
        return *error;
    }

    {
        auto guard = r.slot->lock();
        if (guard.poisoned()) return "failed to update the daemon process handle";
        // Whatever the slot still holds is released, not terminated.
        *guard = std::move(child);
    }
    {
        auto guard = r.flags->lock();
        if (!guard.poisoned()) guard->intended_shutdown = false;
    }

    SupervisorStart start{app, r.slot, r.tail, r.flags, r.config->port, timings};
    if (auto error = start_supervisor_thread(std::move(start), false)) {
        stop_program(app, *error);
        return error;
    }
    return std::nullopt;
}

void answer_all(std::vector<host::Responder>& callers, const host::MaybeError& outcome) {
    for (auto& caller : callers) {
        if (outcome)
            caller.reject(*outcome);
        else
            caller.resolve(nullptr);
    }
}

void finish_restart(const host::AppHandle& app, const RestartRecords& r, PendingRestarts& pending,
                    std::uint64_t request, const std::optional<std::string>& taken) {
    std::vector<host::Responder> callers;
    SupervisorTimings timings;
    {
        std::lock_guard lock(pending.mutex);
        // A newer request came meanwhile; its own round answers every caller.
        if (pending.newest != request) return;
        callers = std::exchange(pending.callers, {});
        timings = pending.timings;
    }
    answer_all(callers, start_restarted_service(app, r, request, taken, timings));
}

// The restarts' own thread: waits for what they stopped, checks the port, hands the start to
// the main thread; again while newer requests come.
void check_restarts(host::AppHandle app, RestartRecords r,
                    std::shared_ptr<PendingRestarts> pending) {
    for (;;) {
        std::vector<platform::ChildProcess> stopped;
        std::uint64_t request = 0;
        SupervisorTimings timings;
        {
            std::lock_guard lock(pending->mutex);
            stopped = std::exchange(pending->stopped, {});
            request = pending->newest;
            timings = pending->timings;
        }
        // The port is checked next, so what we ended must first let go of it; a killed process
        // ends at once, and the wait is bounded in case it does not.
        const auto deadline = std::chrono::steady_clock::now() + kStoppedServiceWait;
        for (auto& process : stopped) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            (void)process.wait_for(std::max(left, std::chrono::milliseconds(0)));
        }
        std::optional<std::string> taken = port_taken_reason(*r.config, timings);
        const bool posted = app.run_on_main_thread([app, r, pending, request, taken] {
            finish_restart(app, r, *pending, request, taken);
        });

        std::vector<host::Responder> unserved;
        bool done = false;
        {
            std::lock_guard lock(pending->mutex);
            // What still runs is waited for again by a later round.
            for (auto& process : stopped)
                if (std::holds_alternative<std::monostate>(process.try_wait()))
                    pending->stopped.push_back(std::move(process));
            // The event loop has ended: the program is ending, and nothing is to be started.
            if (!posted) unserved = std::exchange(pending->callers, {});
            done = !posted || pending->newest == request;
            if (done) pending->checking = false;
        }
        answer_all(unserved, std::string(kRestartCancelled));
        if (done) return;
    }
}

}  // namespace

void restart_daemon(const host::AppHandle& app, host::Responder responder,
                    const SupervisorTimings& timings) {
    auto& registry = app.state();
    RestartRecords r{registry.try_state<DaemonLaunchConfig>(),
                     registry.try_state<DaemonChildSlot>(), registry.try_state<DaemonOutputTail>(),
                     registry.try_state<RecoveryFlags>()};
    // Every look-up before any change.
    if (!r.config) return responder.reject("daemon configuration is unavailable");
    if (!r.slot) return responder.reject("daemon process handle is unavailable");
    if (!r.tail) return responder.reject("daemon output buffer is unavailable");
    if (!r.flags) return responder.reject("daemon recovery state is unavailable");

    auto stopped = stop_daemon_process(app);
    // Stops run on this thread only, so no other can come between the stop and this count.
    const std::uint64_t request = r.flags->stops.load();
    auto pending = pending_restarts(app);
    bool start_thread = false;
    {
        std::lock_guard lock(pending->mutex);
        if (stopped) pending->stopped.push_back(std::move(*stopped));
        pending->newest = request;
        pending->timings = timings;
        pending->callers.push_back(std::move(responder));
        start_thread = !std::exchange(pending->checking, true);
    }
    if (!start_thread) return;
    try {
        std::thread(check_restarts, app, r, pending).detach();
    } catch (const std::system_error& e) {
        std::vector<host::Responder> callers;
        {
            std::lock_guard lock(pending->mutex);
            pending->checking = false;
            callers = std::exchange(pending->callers, {});
        }
        const std::string error = std::string("failed to spawn thread: ") + e.what();
        answer_all(callers, error);
        stop_program(app, error);
    }
}

bool handle_shell_command(host::Invocation& inv) {
    const std::string& name = inv.command;
    if (name == "restart_daemon") {
        // Answered once the new supervisor runs, or with the failure, after this returns.
        restart_daemon(inv.app(), std::move(inv.responder));
        return true;
    }
    if (name == "close_app") {
        auto app = inv.app();
        stop_daemon(app);
        // What the service wrote goes to the log before the program ends. The wait is bounded
        // and normally short: the ended service's pipes hold at most a few megabytes.
        (void)drain_daemon_output();
        // Comes back only when the request was delivered; otherwise the process has ended.
        app.exit(0);
        inv.responder.resolve(nullptr);
        return true;
    }
    if (name == "updater_version") {
        inv.responder.resolve(inv.app().package_info().version.to_string());
        return true;
    }
    if (name == "updater_state") {
        nlohmann::json state = nlohmann::json::object();
        state["enabled"] = true;
        state["version"] = inv.app().package_info().version.to_string();
        inv.responder.resolve(std::move(state));
        return true;
    }
    if (name == "updater_relaunch") {
        inv.app().restart();
    }
    if (name == "kill_daemon_for_update") {
        stop_daemon(inv.app());
        answer_once_drained(std::move(inv.responder));
        return true;
    }
    return false;
}

}  // namespace morvex::shell
