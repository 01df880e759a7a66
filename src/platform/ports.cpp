/*
 * Moves and closes the IPv6 hold's socket, leaving a moved-from hold empty, and gathers a process
 * and its descendants from a (process, parent) list, breadth first.
 */
#include "platform/ports.hpp"

#include <algorithm>
#include <map>

namespace morvex::platform {

Ipv6LoopbackHold::Ipv6LoopbackHold(Ipv6LoopbackHold&& other) noexcept
    : socket_(std::exchange(other.socket_, kNone)), id_(std::exchange(other.id_, 0)) {}

Ipv6LoopbackHold& Ipv6LoopbackHold::operator=(Ipv6LoopbackHold&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed before the other's is taken, or it would stay open with
        // nothing to close it.
        if (socket_ != kNone) detail::close_socket(socket_);
        socket_ = std::exchange(other.socket_, kNone);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Ipv6LoopbackHold::~Ipv6LoopbackHold() {
    if (socket_ != kNone) detail::close_socket(socket_);
}

std::vector<int> detail::tree_in(int pid, const std::vector<std::pair<int, int>>& parents) {
    std::multimap<int, int> children;
    bool found = false;
    for (const auto& [id, parent] : parents) {
        if (id == pid) found = true;
        // A process listed as its own parent would otherwise become its own child.
        if (id != parent) children.emplace(parent, id);
    }
    std::vector<int> out;
    if (!found) return out;
    out.push_back(pid);
    // `out` grows while it is walked, so each level is visited after the one above it: for pairs
    // (5,1), (7,5), (9,7) and pid 5 the result is 5, 7, 9.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [first, last] = children.equal_range(out[i]);
        for (auto it = first; it != last; ++it)
            if (std::find(out.begin(), out.end(), it->second) == out.end())
                out.push_back(it->second);
    }
    return out;
}

}  // namespace morvex::platform
