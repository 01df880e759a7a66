#include "shell/port_guard.hpp"

namespace morvex::shell {

bool DaemonPortGuard::taken_by_another_program(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (!hold_.acquire(port)) return true;
    // A bound socket that shares with no one, or a listener, keeps the service from listening;
    // a bound socket that shares (SO_REUSEADDR on both sides) passes the bind and is seen only
    // in the system's tables. Both could start listening once our service is up and away.
    if (platform::ipv4_loopback_port_in_use(port)) return true;
    return platform::loopback_port_holders(port, -1, hold_).others;
}

PortListener DaemonPortGuard::listener(std::uint16_t port, int child_pid) {
    std::lock_guard lock(mutex_);
    auto holders = platform::loopback_port_holders(port, child_pid, hold_);
    if (!holders.known) return PortListener::Unknown;
    if (holders.others) return PortListener::Foreign;
    return holders.tree_listening ? PortListener::Ours : PortListener::None;
}

}  // namespace morvex::shell
