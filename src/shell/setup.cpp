#include "shell/setup.hpp"

#include <iostream>

#include "shell/recovery.hpp"

namespace morvex::shell {

using host::log::Level;

void stop_program(const host::AppHandle& app, const std::string& message) {
    std::cerr << message << std::endl;
    log_shell(Level::Error, [&] { return "[shell] " + message; });
    stop_daemon(app);
    host::log::flush();
    app.exit(1);
}

}  // namespace morvex::shell
