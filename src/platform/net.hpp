// TCP connection checks on the loopback interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace morvex::platform {

// An accepted TCP connection to the loopback interface. Carries no data; closed when dropped.
class LoopbackConnection {
  public:
    explicit LoopbackConnection(std::intptr_t socket) : socket_(socket) {}
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    ~LoopbackConnection();

  private:
    std::intptr_t socket_;
};

// Tries one TCP connection to 127.0.0.1:`port` (numeric, nothing resolved), without sending or
// reading. The open connection when it was accepted within `timeout`.
std::optional<LoopbackConnection> connect_loopback(std::uint16_t port,
                                                   std::chrono::milliseconds timeout);

// The same, closing the connection at once: true when it was accepted.
inline bool try_connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    return connect_loopback(port, timeout).has_value();
}

}  // namespace morvex::platform
