#include "shell/daemon_process.hpp"
#include "shell/hooks.hpp"
#include "shell/recovery.hpp"

namespace morvex::shell {

void on_window_event(const host::Window& window, const host::WindowEvent& event) {
    // Whichever window goes, the service goes with it; every other event is left alone.
    if (event.kind != host::WindowEventKind::Destroyed) return;
    stop_daemon(window.app_handle());
    // The program ends next: what the service wrote before its end goes to the log first. The
    // window is gone, so nobody sees the main thread wait.
    (void)drain_daemon_output();
}

}  // namespace morvex::shell
