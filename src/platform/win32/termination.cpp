/*
 * On this platform no termination watcher is started: it reports false, and the request calls do
 * nothing.
 */
#include "platform/termination.hpp"

namespace morvex::platform {

bool start_termination_watcher(std::function<void()>) {
    return false;
}

void take_termination_requests() {}

void release_termination_requests() {}

}  // namespace morvex::platform
