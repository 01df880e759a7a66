#include "shell/supervisor.hpp"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "platform/net.hpp"
#include "shell/error_page.hpp"
#include "shell/recovery.hpp"
#include "shell/splash.hpp"
#include "support/url.hpp"

namespace morvex::shell {

using host::log::Level;

namespace {

constexpr std::string_view kConnectingStatus = "Connecting to the local workspace service...";
constexpr std::string_view kReadyStatus = "Workspace ready. Opening Morvex...";

// The exit status of the process in the slot when it has ended. An empty slot, a poisoned
// lock and a failed query all count as "not ended".
std::optional<std::uint32_t> ended_status(DaemonChildSlot& slot) {
    auto guard = slot.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    auto status = (*guard)->try_wait();
    if (auto* code = std::get_if<std::uint32_t>(&status)) return *code;
    return std::nullopt;
}

// Who listens on the port, our service being the process in the slot: a listener that answers
// while the slot holds none (or its lock is poisoned) cannot be told from another program's.
PortListener port_listener(const host::AppHandle& app, DaemonChildSlot& slot, std::uint16_t port) {
    int pid = -1;
    {
        auto guard = slot.lock();
        if (!guard.poisoned() && guard->has_value()) pid = (*guard)->pid();
    }
    // The guard holds the port's IPv6 side, whose socket is ours; without the configuration
    // nothing was held.
    if (auto config = app.state().try_state<DaemonLaunchConfig>())
        return config->port_guard->listener(port, pid);
    return DaemonPortGuard().listener(port, pid);
}

}  // namespace

std::string exit_code_text(std::uint32_t status) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId32 " (0x%08" PRIX32 ")",
                  static_cast<std::int32_t>(status), status);
    return buf;
}

std::string daemon_page_url(std::uint16_t port) {
    std::string text = "http://localhost:" + std::to_string(port) + "/";
    // The parsed form drops the scheme's default port.
    if (auto url = support::parse_url(text)) return url->href();
    return text;
}

std::vector<std::string> copy_output_tail(DaemonOutputTail& tail) {
    auto guard = tail.lock();
    if (guard.poisoned()) return {};
    return {guard->begin(), guard->end()};
}

void post_connecting_status(const host::AppHandle& app) {
    (void)app.run_on_main_thread([app] {
        if (auto main = app.get_window("main")) set_splash_status(*main, kConnectingStatus);
    });
}

void post_ready_and_navigate(const host::AppHandle& app, std::string url) {
    (void)app.run_on_main_thread([app, url = std::move(url)] {
        if (auto main = app.get_window("main")) {
            set_splash_status(*main, kReadyStatus);
            (void)main->navigate(url);
        }
    });
}

std::string port_taken_text(std::uint16_t port) {
    return "Another program is already using port " + std::to_string(port) +
           ", so the background service cannot start. Close that program, then choose Restart "
           "daemon.";
}

std::optional<std::string> port_taken_reason(const DaemonLaunchConfig& config,
                                             const SupervisorTimings& timings) {
    // The sockets first, so that a listener there never sees even an empty connection of ours.
    if (config.port_guard->taken_by_another_program(config.port) ||
        timings.connect(config.port, timings.connect_timeout))
        return port_taken_text(config.port);
    return std::nullopt;
}

void supervise_daemon(host::AppHandle app, std::shared_ptr<DaemonChildSlot> slot,
                      std::shared_ptr<DaemonOutputTail> tail, std::shared_ptr<RecoveryFlags> flags,
                      std::uint16_t port, bool recovering, const SupervisorTimings& timings) {
    post_connecting_status(app);

    // Readiness probe.
    std::optional<std::string> failure;
    auto exited_early = [&](std::uint32_t status) {
        return "The background service exited (code " +
               std::to_string(static_cast<std::int32_t>(status)) +
               ") before it could serve on port " + std::to_string(port) + ".";
    };
    for (int attempts = 0;; ++attempts) {
        if (attempts >= timings.ready_attempts) {
            failure = "The background service did not start on port " + std::to_string(port) +
                      " within " + std::to_string(timings.ready_attempts) + "s.";
            break;
        }
        if (auto connection = timings.connect(port, timings.connect_timeout)) {
            // Checked while the connection is still open: a child that had already ended cannot
            // be what accepted it, so whatever listens there is another program.
            if (auto status = ended_status(*slot)) {
                failure = exited_early(*status);
                break;
            }
            // Only our service's own listener counts; the window would reach any other, or one
            // that another program keeps bound to listen once ours is gone.
            auto listener = port_listener(app, *slot, port);
            if (listener == PortListener::Foreign) failure = port_taken_text(port);
            // Gone again before it could be told whose it was: a failed attempt.
            if (listener != PortListener::None) break;
        }
        if (auto status = ended_status(*slot)) {
            failure = exited_early(*status);
            break;
        }
        std::this_thread::sleep_for(timings.ready_retry_delay);
    }
    if (failure) {
        auto lines = copy_output_tail(*tail);
        log_shell(Level::Error, [&] {
            return recovering ? "[shell] daemon recovery failed: " + *failure
                              : "[shell] " + *failure;
        });
        post_error_page(app, std::move(*failure), std::move(lines));
        return;
    }

    if (recovering)
        log_shell(Level::Info,
                  [] { return "[shell] daemon recovery succeeded: service is ready"; });
    std::this_thread::sleep_for(timings.ready_settle_delay);
    post_ready_and_navigate(app, daemon_page_url(port));

    // Exit watch: whatever process the slot holds at each check.
    std::uint32_t status = 0;
    for (;;) {
        std::this_thread::sleep_for(timings.exit_poll_interval);
        if (auto ended = ended_status(*slot)) {
            status = *ended;
            break;
        }
    }

    const std::string code_text = exit_code_text(status);
    std::string reason = "The background service stopped unexpectedly (code " + code_text +
                         ") after Morvex had already started.";
    auto lines = copy_output_tail(*tail);
    bool permitted = false;
    {
        // Test and set in one hold, so that of several supervisors seeing the same end at most
        // one recovers.
        auto guard = flags->lock();
        if (!guard.poisoned() && !guard->intended_shutdown && !guard->recovery_attempted) {
            guard->recovery_attempted = true;
            permitted = true;
        }
    }
    if (!permitted) {
        log_shell(Level::Error,
                  [&] { return "[shell] " + reason + "; automatic recovery is not permitted"; });
        post_error_page(app, std::move(reason), std::move(lines));
        return;
    }
    log_shell(Level::Warn, [&] {
        return "[shell] daemon exited unexpectedly with code " + code_text +
               "; starting one recovery attempt";
    });
    recover_daemon(app, slot, tail, flags, timings);
}

void supervisor_thread(SupervisorStart start) {
    supervise_daemon(std::move(start.app), std::move(start.slot), std::move(start.tail),
                     std::move(start.flags), start.port, false, start.timings);
}

void recovery_supervisor_thread(SupervisorStart start) {
    supervise_daemon(std::move(start.app), std::move(start.slot), std::move(start.tail),
                     std::move(start.flags), start.port, true, start.timings);
}

host::MaybeError start_supervisor_thread(SupervisorStart start, bool recovering) {
    try {
        std::thread(recovering ? recovery_supervisor_thread : supervisor_thread, std::move(start))
            .detach();
    } catch (const std::system_error& e) {
        return std::string("failed to spawn thread: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace morvex::shell
