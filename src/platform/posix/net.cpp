/*
 * Wraps a socket descriptor in a move-only handle that closes it when destroyed, and opens a TCP
 * connection to the IPv4 loopback address. connect_loopback starts a nonblocking connect, then
 * polls for writability until the deadline and checks the socket's pending error; every failed
 * attempt returns nothing and the handle closes the descriptor.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvex::platform {

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
    if (this != &other) {
        // Closes our own descriptor before taking the other's; the source is left at -1 so its
        // destructor closes nothing.
        if (socket_ >= 0) ::close(static_cast<int>(socket_));
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

std::optional<LoopbackConnection> connect_loopback(std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Wrapped at once so that every early nullopt return closes the descriptor through the
    // destructor.
    LoopbackConnection connection(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return connection;
    // A nonblocking connect reports EINPROGRESS while the handshake runs; any other error is
    // final.
    if (errno != EINPROGRESS) return std::nullopt;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass so that EINTR retries never stretch the total wait: with a 500
        // ms timeout interrupted after 200 ms, the next poll waits about 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability alone does not mean success; SO_ERROR holds the connect result, such as a
        // refusal when nothing listens on the port.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return std::nullopt;
        return connection;
    }
}

}  // namespace morvex::platform
