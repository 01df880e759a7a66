// Termination requests from outside the program: SIGTERM (log-out, `kill`), SIGINT (Ctrl+C in
// a terminal) and SIGHUP (the terminal went away). Windows sends none of them to a program
// without a console, so there the watcher never starts.
#pragma once

#include <functional>

namespace morvex::platform {

// Starts the thread that receives the requests and calls `on_request` for each (requests close
// together may come as one call). Called again after it has started, it does nothing and
// answers true; false when the thread cannot be started or the platform has no such requests.
bool start_termination_watcher(std::function<void()> on_request);

// From now on each of those signals goes to the watcher instead of ending the process. A
// signal that the program was started with set to be ignored (as `nohup` does) stays ignored.
void take_termination_requests();
// The signals' dispositions from before `take_termination_requests` come back.
void release_termination_requests();

}  // namespace morvex::platform
