// The shell's hooks, handed to the host's builder by run().
#pragma once

#include "host/app.hpp"

namespace morvex::shell {

host::MaybeError setup_shell(host::AppHandle app);
bool handle_shell_command(host::Invocation& invocation);
void serve_error_page(host::AppHandle app, const host::SchemeRequest& request,
                      host::SchemeResponder responder);
void on_window_event(const host::Window& window, const host::WindowEvent& event);

}  // namespace morvex::shell
