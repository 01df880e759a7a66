#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/app.hpp"
#include "shell/hooks.hpp"

namespace morvex::shell {

void run() {
    host::Builder builder;
    add_facilities(builder);
    builder.register_asynchronous_uri_scheme_protocol("morvex-error", serve_error_page);
    builder.setup(setup_shell);
    builder.invoke_handler(handle_shell_command);
    builder.on_window_event(on_window_event);

    // The context is built off the main thread; the builder waits for it.
    context::EmbeddedAssetTable assets;
    host::AppContext context = build_context_on_thread(std::move(assets));

    std::string error = builder.run(std::move(context));
    std::cerr << "error while running Morvex application: " << error << std::endl;
    std::fflush(nullptr);
    std::exit(101);
}

}  // namespace morvex::shell
