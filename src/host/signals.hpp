// Termination requests from outside the program: SIGTERM (log-out, `kill`), SIGINT (Ctrl+C in
// a terminal) and SIGHUP (the terminal went away).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace morvex::host {

class AppCore;

// While a watch lives, each of those signals calls its handler on a watcher thread instead of
// ending the process on the spot. A signal that the program was started with set to be ignored
// (as `nohup` does) stays ignored.
class TerminationWatch {
  public:
    explicit TerminationWatch(std::function<void()> on_request);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

  private:
    std::uint64_t id_;
};

// A watch that ends the application the way closing its windows does: every window is closed
// as a user would close it, so that what hangs on that (the service's stop, the exit with 0, the
// facilities' exit event) happens as usual. With no window to close, the loop is asked to end.
std::unique_ptr<TerminationWatch> watch_termination_requests(AppCore& core);

}  // namespace morvex::host
