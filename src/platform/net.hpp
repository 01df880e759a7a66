// TCP connection checks on the loopback interface.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvex::platform {

// Tries one TCP connection to 127.0.0.1:`port` (numeric, nothing resolved) and closes it at
// once without sending or reading. True when the connection was accepted within `timeout`.
bool try_connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace morvex::platform
