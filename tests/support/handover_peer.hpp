// A peer of the hand-over channel that takes each step of a later start itself, so that a test
// can stop it, or the running instance, between two steps.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/instance.hpp"

namespace morvex::test {

// A connection to the channel at `socket` (a path that fits a socket address); -1 when nothing
// listens there.
inline int connect_channel(const std::filesystem::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One record as it goes on the wire: tag, byte count, then `data`.
inline std::vector<std::uint8_t> handover_wire(
    std::string_view data, std::uint64_t tag = platform::INSTANCE_HANDOVER_TAG) {
    std::vector<std::uint8_t> wire(platform::kHandoverHeaderBytes);
    const auto count = static_cast<std::uint32_t>(data.size());
    std::memcpy(wire.data(), &tag, sizeof(tag));
    std::memcpy(wire.data() + sizeof(tag), &count, sizeof(count));
    wire.insert(wire.end(), data.begin(), data.end());
    return wire;
}

// Sends a whole record; false when not all of it went.
inline bool send_record(int fd, std::string_view data) {
    const auto wire = handover_wire(data);
    return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// The next byte from `fd`; nothing at the end of the stream or after `limit`.
inline std::optional<std::uint8_t> next_byte(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::uint8_t b = 0;
    if (::recv(fd, &b, 1, 0) != 1) return std::nullopt;
    return b;
}

}  // namespace morvex::test
