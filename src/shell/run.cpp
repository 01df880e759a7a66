#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/app.hpp"
#include "host/log.hpp"
#include "shell/hooks.hpp"

namespace morvex::shell {

void run(const ContextThreadWork& work) {
    host::Builder builder;
    add_facilities(builder);
    builder.register_asynchronous_uri_scheme_protocol("morvex-error", serve_error_page);
    builder.setup(setup_shell);
    builder.invoke_handler(handle_shell_command);
    builder.on_window_event(on_window_event);

    // The context is built off the main thread; the builder waits for it.
    context::EmbeddedAssetTable assets;
    host::AppContext context =
        build_context_on_thread(std::move(assets), context::kPackageVersionText, work);

    // A copy shares the capability table, which the host makes only once the start goes on: it
    // is the context's part, so a table that cannot be made stops the start as the context's
    // own failure.
    const host::AccessAuthority authority = context.authority;
    std::string error = builder.run(std::move(context));
    if (authority.failed()) stop_start_up(CONTEXT_FAILED_MESSAGE);
    stop_start_up("error while running Morvex application: " + error + "\n");
}

void stop_start_up(std::string_view message) {
    std::cerr << message << std::flush;
    host::log::flush();
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace morvex::shell
