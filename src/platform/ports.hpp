// The service's TCP port on the loopback interface, on both address families: the shell's hold
// on the IPv6 side, and who holds the sockets that "localhost" at the port can reach.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace morvex::platform {

// The IPv6 loopback side of a port ([::1]), bound by us and never listening, shared with no
// one. While it is held no other socket can bind [::1] or [::] at the port, and a connection to
// [::1] there is refused, so a client that tries ::1 first for "localhost" goes on to 127.0.0.1.
class Ipv6LoopbackHold {
  public:
    Ipv6LoopbackHold() = default;
    Ipv6LoopbackHold(Ipv6LoopbackHold&& other) noexcept;
    Ipv6LoopbackHold& operator=(Ipv6LoopbackHold&& other) noexcept;
    Ipv6LoopbackHold(const Ipv6LoopbackHold&) = delete;
    Ipv6LoopbackHold& operator=(const Ipv6LoopbackHold&) = delete;
    ~Ipv6LoopbackHold();

    // Binds [::1]:`port` unless it is held already. False only when another socket has the
    // address; true when it is held, and also when this system has no IPv6 loopback (nobody
    // can be reached there then) or refuses the bind for another reason (nothing to hold).
    bool acquire(std::uint16_t port);
    bool held() const { return socket_ != kNone; }
    // The socket's identity in the system's socket tables (0 when nothing is held).
    std::uint64_t id() const { return id_; }

  private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t socket_ = kNone;
    std::uint64_t id_ = 0;
};

// Whether some socket keeps 127.0.0.1:`port` from a new listener: one that listens there (or on
// 0.0.0.0), or one bound there that shares with no one. Connections that a service which set
// SO_REUSEADDR (as Node does) left in TIME_WAIT do not count.
bool ipv4_loopback_port_in_use(std::uint16_t port);

// Who holds the TCP sockets at a port that a client of "localhost" reaches, or that could start
// listening there: listening or bound-only sockets on 127.0.0.1, 0.0.0.0, ::1 or :: (and the
// IPv4-mapped forms). Connections and TIME_WAIT remnants are left out.
struct PortHolders {
    bool known = false;           // the system told; nothing below holds otherwise
    bool tree_listening = false;  // a listening socket of the process tree
    bool others = false;          // a socket of any other holder
};
// The tree is process `tree_root` (none for -1) and its descendants; the socket of `hold` is
// ours too. Bound-only sockets are seen only where the system lists them (Linux 6.8 and later).
PortHolders loopback_port_holders(std::uint16_t port, int tree_root, const Ipv6LoopbackHold& hold);

// Process `pid` and its descendants, found through each process's parent: `pid` first, or
// nothing when it is not running.
std::vector<int> process_tree(int pid);

namespace detail {
// Closes a socket of ours; per platform.
void close_socket(std::intptr_t socket);
// The tree of `pid` in a list of (process, parent) pairs: `pid` first, nothing when it is not
// listed. A parent id that came back for a newer process makes no loop.
std::vector<int> tree_in(int pid, const std::vector<std::pair<int, int>>& parents);
}  // namespace detail

}  // namespace morvex::platform
