// The shell's hooks that the run function hands to the host, and the facilities it adds.
#pragma once

#include "host/app.hpp"

namespace morvex::shell {

// Adds, in this order: the single-instance facility (with the launch-intent callback), the link
// opener with its default settings, the updater facility with its builder's defaults.
void add_facilities(host::Builder& builder);

// Serves the current error page for requests of the "morvex-error" scheme.
void serve_error_page(host::AppHandle app, const host::SchemeRequest& request,
                      host::SchemeResponder responder);

// Runs once, after the window `main` exists: logging, folders, the service, the supervisor.
host::MaybeError setup_shell(host::AppHandle app);

// The shell's own page commands; false when the command is not one of them.
bool handle_shell_command(host::Invocation& invocation);

// Stops the service when any window is destroyed; other events do nothing.
void on_window_event(const host::Window& window, const host::WindowEvent& event);

}  // namespace morvex::shell
