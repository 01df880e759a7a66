/*
 * Restarts the app: cleans up, relaunches this executable with its arguments minus the program
 * name, flushes logs and stdio, and exits with 0 even when relaunching fails.
 */
#include <cstdio>
#include <cstdlib>

#include "host/core.hpp"
#include "host/log.hpp"
#include "platform/self.hpp"

namespace morvex::host {

void AppHandle::restart() const {
    core_->exit_cleanup();
    auto args = platform::current_args();
    if (!args.empty()) args.erase(args.begin());
    if (auto err = platform::relaunch_self(args)) {
        if (log::enabled(log::Level::Error))
            log::write(log::Level::Error, "morvex_host", "failed to restart app: " + *err);
    }
    log::flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace morvex::host
