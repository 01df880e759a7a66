// The service supervisor: waits until the freshly spawned service accepts connections, opens
// its pages in the window `main`, then watches the process and decides what follows its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/log.hpp"
#include "platform/net.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

inline constexpr int DAEMON_READY_ATTEMPTS = 60;
inline constexpr std::chrono::milliseconds DAEMON_CONNECT_TIMEOUT{800};
inline constexpr std::chrono::milliseconds DAEMON_READY_RETRY_DELAY{1000};
inline constexpr std::chrono::milliseconds DAEMON_READY_SETTLE_DELAY{1400};
inline constexpr std::chrono::milliseconds DAEMON_EXIT_POLL_INTERVAL{3000};
inline constexpr std::chrono::milliseconds DAEMON_RECOVERY_BACKOFF{1000};

inline constexpr std::string_view SHELL_LOG_TARGET = "app_lib";

// One connection attempt to the service's port: the open connection when it was accepted.
using PortConnect = std::function<std::optional<platform::LoopbackConnection>(
    std::uint16_t port, std::chrono::milliseconds timeout)>;

// The waits of a supervisor and of the recovery it may start, and the connection attempt that
// the probe and the check before a start make. The program always uses the defaults; tests
// shorten the waits and count or hold the attempts.
struct SupervisorTimings {
    int ready_attempts = DAEMON_READY_ATTEMPTS;
    std::chrono::milliseconds connect_timeout = DAEMON_CONNECT_TIMEOUT;
    std::chrono::milliseconds ready_retry_delay = DAEMON_READY_RETRY_DELAY;
    std::chrono::milliseconds ready_settle_delay = DAEMON_READY_SETTLE_DELAY;
    std::chrono::milliseconds exit_poll_interval = DAEMON_EXIT_POLL_INTERVAL;
    std::chrono::milliseconds recovery_backoff = DAEMON_RECOVERY_BACKOFF;
    PortConnect connect = platform::connect_loopback;
};

// What a supervisor thread takes over.
struct SupervisorStart {
    host::AppHandle app;
    std::shared_ptr<DaemonChildSlot> slot;
    std::shared_ptr<DaemonOutputTail> tail;
    std::shared_ptr<RecoveryFlags> flags;
    std::uint16_t port = 0;
    SupervisorTimings timings{};
};

// Writes a record of the shell when the level passes; the message is built only then.
template <class MakeMessage>
void log_shell(host::log::Level level, MakeMessage&& make_message) {
    if (host::log::enabled(level)) host::log::write(level, SHELL_LOG_TARGET, make_message());
}

// The exit status as signed decimal, then the 32 bits as eight upper-case hex digits:
// 3221225477 -> "-1073741819 (0xC0000005)".
std::string exit_code_text(std::uint32_t status);

// "http://localhost:{port}/" as parsed by the URL standard (so port 80 is left out).
std::string daemon_page_url(std::uint16_t port);

// Another program holds the service's port, on either loopback family, before our service is
// started there: the reason that stops the start, or nothing when the port is free. A service
// started on a taken port could not listen, and the window would reach the other program.
std::optional<std::string> port_taken_reason(const DaemonLaunchConfig& config,
                                             const SupervisorTimings& timings = {});
// "Another program is already using port {port}, ..."
std::string port_taken_text(std::uint16_t port);

// Probe, open the pages, watch, decide. Blocks its (never the main) thread until it ends.
void supervise_daemon(host::AppHandle app, std::shared_ptr<DaemonChildSlot> slot,
                      std::shared_ptr<DaemonOutputTail> tail, std::shared_ptr<RecoveryFlags> flags,
                      std::uint16_t port, bool recovering, const SupervisorTimings& timings = {});

// Thread bodies: recovering false and true.
void supervisor_thread(SupervisorStart start);
void recovery_supervisor_thread(SupervisorStart start);

// Starts a detached thread running one of the bodies above. On failure the error text
// "failed to spawn thread: " + the system's reason.
host::MaybeError start_supervisor_thread(SupervisorStart start, bool recovering);

// The main-thread tasks; each does nothing when the window `main` is gone.
void post_connecting_status(const host::AppHandle& app);
void post_ready_and_navigate(const host::AppHandle& app, std::string url);

// Copy of the tail, oldest first; a poisoned lock gives no lines.
std::vector<std::string> copy_output_tail(DaemonOutputTail& tail);

}  // namespace morvex::shell
