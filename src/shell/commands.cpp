#include "shell/commands.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"
#include "shell/recovery.hpp"
#include "shell/setup.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

namespace {
constexpr std::chrono::milliseconds kStoppedServiceWait{2000};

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
}  // namespace

host::MaybeError restart_daemon(const host::AppHandle& app, const SupervisorTimings& timings) {
    auto& registry = app.state();
    auto config = registry.try_state<DaemonLaunchConfig>();
    if (!config) return "daemon configuration is unavailable";
    auto slot = registry.try_state<DaemonChildSlot>();
    if (!slot) return "daemon process handle is unavailable";
    auto tail = registry.try_state<DaemonOutputTail>();
    if (!tail) return "daemon output buffer is unavailable";
    auto flags = registry.try_state<RecoveryFlags>();
    if (!flags) return "daemon recovery state is unavailable";

    // The port is checked below, so the process we end must first let go of it; a killed
    // process ends at once, and the wait is bounded in case it does not.
    if (auto stopped = stop_daemon_process(app)) (void)stopped->wait_for(kStoppedServiceWait);
    {
        auto guard = tail->lock();
        if (!guard.poisoned()) guard->clear();
    }

    if (auto reason = port_taken_reason(config->port, timings)) {
        log_shell(host::log::Level::Error, [&] { return "[shell] " + *reason; });
        post_error_page(app, *reason, {});
        return reason;
    }

    auto spawned = spawn_daemon(config->program, config->script, config->working_dir, config->env);
    if (auto* error = std::get_if<std::string>(&spawned))
        return "failed to restart the background service: " + *error;
    auto child = std::move(std::get<platform::ChildProcess>(spawned));

    if (auto error = capture_daemon_output(child, tail)) {
        stop_program(app, *error);
        return *error;
    }

    {
        auto guard = slot->lock();
        if (guard.poisoned()) return "failed to update the daemon process handle";
        // Whatever the slot still holds is released, not terminated.
        *guard = std::move(child);
    }
    {
        auto guard = flags->lock();
        if (!guard.poisoned()) guard->intended_shutdown = false;
    }

    SupervisorStart start{app, slot, tail, flags, config->port, timings};
    if (auto error = start_supervisor_thread(std::move(start), false)) {
        stop_program(app, *error);
        return error;
    }
    return std::nullopt;
}

bool handle_shell_command(host::Invocation& inv) {
    const std::string& name = inv.command;
    if (name == "restart_daemon") {
        if (auto error = restart_daemon(inv.app()))
            inv.responder.reject(*error);
        else
            inv.responder.resolve(nullptr);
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
