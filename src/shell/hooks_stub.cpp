// Stand-ins for the shell's hooks until their real definitions land; this file is deleted as a
// whole then. The definitions are weak, but a weak stand-in in the same static library can still
// be linked in place of a real one: remove a hook from here when its real definition arrives.
#include <string_view>

#include "shell/hooks.hpp"

namespace morvex::shell {

__attribute__((weak)) void serve_error_page(host::AppHandle app, const host::SchemeRequest& request,
                                            host::SchemeResponder responder) {
    (void)app;
    (void)request;
    constexpr std::string_view kPage =
        "<!doctype html><html><body>(no error page content is available yet)</body></html>";
    host::SchemeResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body.assign(kPage.begin(), kPage.end());
    responder.respond(std::move(response));
}

__attribute__((weak)) host::MaybeError setup_shell(host::AppHandle app) {
    (void)app;
    return std::nullopt;
}

__attribute__((weak)) bool handle_shell_command(host::Invocation& invocation) {
    (void)invocation;
    return false;
}

__attribute__((weak)) void on_window_event(const host::Window& window,
                                           const host::WindowEvent& event) {
    (void)window;
    (void)event;
}

}  // namespace morvex::shell
