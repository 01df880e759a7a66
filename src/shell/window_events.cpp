#include "shell/hooks.hpp"
#include "shell/recovery.hpp"

namespace morvex::shell {

void on_window_event(const host::Window& window, const host::WindowEvent& event) {
    // Whichever window goes, the service goes with it; every other event is left alone.
    if (event.kind == host::WindowEventKind::Destroyed) stop_daemon(window.app_handle());
}

}  // namespace morvex::shell
