/*
 * Runs the setup hook: installs logging, prepares the service launch, refuses to start the service
 * when its port is taken, and otherwise spawns it, captures its output, registers the shared
 * records and hands off to a detached supervisor thread. The slot, tail, flags and config are
 * created here and shared by pointer between the state registry and the supervisor. Later failures
 * go through stop_program, and the hook then reports no error. Only a failed log plugin is
 * returned to the host.
 */
#include "shell/setup.hpp"

#include <iostream>
#include <memory>
#include <utility>
#include <variant>

#include "host/facilities/log/log_facility.hpp"
#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"
#include "shell/launch_config.hpp"
#include "shell/recovery.hpp"
#include "shell/splash.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

using host::log::Level;

inline constexpr std::uint64_t SHELL_LOG_MAX_FILE_SIZE = 20'000'000;
inline constexpr std::size_t SHELL_LOG_KEEP_ROTATED = 8;

namespace {

constexpr std::string_view kStartingStatus = "Starting the local workspace service...";

// Called on each path that keeps the program running, and only once on each, so every record type
// is managed a single time. The error-page holder starts empty.
void register_records(const host::AppHandle& app, const std::shared_ptr<DaemonChildSlot>& slot,
                      const std::shared_ptr<DaemonOutputTail>& tail,
                      const std::shared_ptr<RecoveryFlags>& flags,
                      const std::shared_ptr<DaemonLaunchConfig>& config) {
    auto& registry = app.state();
    registry.manage(slot);
    registry.manage(tail);
    registry.manage(flags);
    registry.manage(config);
    registry.manage(std::make_shared<ErrorPageHolder>());
}

// The maximized window and the version line on the splash page.
void show_first_texts(const host::AppHandle& app, const host::Window& main) {
    (void)main.maximize();
    set_splash_version(main, "v" + app.package_info().version.to_string());
}

}  // namespace

void stop_program(const host::AppHandle& app, const std::string& message) {
    std::cerr << message << std::endl;
    // Only the log copy gets the "[shell] " prefix; standard error gets the bare message.
    log_shell(Level::Error, [&] { return "[shell] " + message; });
    // Placed before the flush, so any record written while the service is stopped is still flushed
    // before exit(1).
    stop_daemon(app);
    host::log::flush();
    app.exit(1);
}

host::MaybeError setup_shell(host::AppHandle app) {
    return setup_shell_with(std::move(app), SupervisorTimings{});
}

host::MaybeError setup_shell_with(host::AppHandle app, const SupervisorTimings& timings) {
    host::logging::LogSettings log_settings;
    log_settings.level = Level::Info;
    log_settings.max_file_size = SHELL_LOG_MAX_FILE_SIZE;
    log_settings.keep_rotated = SHELL_LOG_KEEP_ROTATED;
    if (auto error = app.add_plugin(host::logging::make_log_plugin(std::move(log_settings))))
        return error;

    // A copy kept for the supervisor start at the end of the hook.
    const host::AppHandle handle = app;

    // Folders, port, resource folder, runtime executable and environment.
    auto prepared = prepare_daemon_launch(app);
    if (auto* message = std::get_if<std::string>(&prepared)) {
        stop_program(app, *message);
        // stop_program has already asked the application to exit with code 1, so the hook returns
        // no error of its own.
        return std::nullopt;
    }
    // Index 0 is the launch configuration, since the string alternative was ruled out just above.
    // The configuration is shared so that the registry and the supervisor reach the same port
    // guard.
    auto config = std::make_shared<DaemonLaunchConfig>(std::move(std::get<0>(prepared)));

    auto tail = std::make_shared<DaemonOutputTail>();
    auto slot = std::make_shared<DaemonChildSlot>();
    auto flags = std::make_shared<RecoveryFlags>();

    // Another program on the port: no service is started, but the records are registered all
    // the same, so that "Restart daemon" can start it once the port is free.
    if (auto reason = port_taken_reason(*config, timings)) {
        log_shell(Level::Error, [&] { return "[shell] " + *reason; });
        register_records(app, slot, tail, flags, config);
        if (auto main = app.get_window("main")) {
            show_first_texts(app, *main);
            // No output lines are shown, because no service was started here.
            show_error_page(*main, *reason, {});
        }
        return std::nullopt;
    }

    auto spawned = spawn_daemon(config->program, config->script, config->working_dir, config->env);
    if (auto* error = std::get_if<std::string>(&spawned)) {
        stop_program(app, "failed to spawn daemon sidecar: " + *error);
        return std::nullopt;
    }
    auto child = std::move(std::get<platform::ChildProcess>(spawned));

    if (auto error = capture_daemon_output(child, tail)) {
        // Not stored yet, so the stop below would not reach it.
        (void)child.terminate();
        stop_program(app, *error);
        return std::nullopt;
    }
    *slot->lock() = std::move(child);
    register_records(app, slot, tail, flags, config);

    if (auto main = app.get_window("main")) {
        show_first_texts(app, *main);
        set_splash_status(*main, kStartingStatus);
    }

    // Last, so that its first status text follows the hook's own.
    if (auto error =
            start_supervisor_thread({handle, slot, tail, flags, config->port, timings}, false)) {
        stop_program(app, *error);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace morvex::shell
