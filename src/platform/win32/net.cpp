#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace morvex::platform {
namespace {

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    // Started once for the life of the process; never cleaned up, as threads may still probe.
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

struct Socket {
    SOCKET s;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

bool try_connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return false;
    // Not inheritable, so a service started meanwhile never holds it.
    Socket sock{
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (sock.s == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    if (ioctlsocket(sock.s, FIONBIO, &nonblocking) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.s, &writable);
    FD_SET(sock.s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // Windows reports a refused connection in the exception set, a made one as writable.
    int n = select(0, nullptr, &writable, &failed, &tv);
    if (n <= 0 || FD_ISSET(sock.s, &failed)) return false;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return false;
    return err == 0;
}

}  // namespace morvex::platform
