// The service's port kept for our service alone: `localhost` at the port reaches our service
// and nothing else, on both loopback families, for the whole run.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/ports.hpp"

namespace morvex::shell {

// Who listens where the window will connect.
enum class PortListener {
    Ours,     // the service (or one of its descendants), and nobody else on the port
    Foreign,  // another program listens, or holds a socket bound there
    None,     // nothing listens (it went away again)
    Unknown,  // the system does not tell
};

// The shell's hold on the IPv6 side of the port ([::1], which the web engine tries first for
// "localhost"), taken before the first start and kept from then on, and the checks of the IPv4
// side, which the service itself binds.
class DaemonPortGuard {
  public:
    // Before a start: whether another program holds the port on either family. Takes the IPv6
    // side first if it is not held yet.
    bool taken_by_another_program(std::uint16_t port);
    // At readiness: who listens on the port, with `child_pid` (-1: none) the service's process.
    PortListener listener(std::uint16_t port, int child_pid);

  private:
    std::mutex mutex_;
    platform::Ipv6LoopbackHold hold_;
};

}  // namespace morvex::shell
