#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <utility>

#include "platform/win32/winsock.hpp"

namespace morvex::platform {

// call_once runs WSAStartup only for the first caller, even when several threads arrive together;
// later calls return the stored result, so a failed start is never retried.
bool win32::winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

namespace {

SOCKET as_socket(std::intptr_t s) {
    return static_cast<SOCKET>(s);
}

}  // namespace

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

// The self-move check keeps the socket from being closed and then kept; otherwise the current
// socket is closed before the other one is taken.
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
    if (this != &other) {
        if (socket_ != -1) closesocket(as_socket(socket_));
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() {
    if (socket_ != -1) closesocket(as_socket(socket_));
}

std::optional<LoopbackConnection> connect_loopback(std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
    if (!win32::winsock_ready()) return std::nullopt;
    // Not inheritable, so a service started meanwhile never holds it.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    // Wrapped before any further step, so every early nullopt below closes the socket through the
    // destructor.
    LoopbackConnection connection(static_cast<std::intptr_t>(s));
    u_long nonblocking = 1;
    // Non-blocking, so connect returns at once and the wait is bounded by select rather than by
    // the system's own connect timeout.
    if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return connection;
    // WSAEWOULDBLOCK means the connection is still in progress; any other error is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    // For example, 2500 ms gives tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // Windows reports a refused connection in the exception set, a made one as writable.
    int n = select(0, nullptr, &writable, &failed, &tv);
    // Zero means the wait ran out, and a negative value means select itself failed.
    if (n <= 0 || FD_ISSET(s, &failed)) return std::nullopt;
    int err = 0;
    int len = sizeof err;
    // The pending error is read as a second check that the connection was really made.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0)
        return std::nullopt;
    return connection;
}

}  // namespace morvex::platform
