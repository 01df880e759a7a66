// The port checks of the platform layer on Windows: the hold on the IPv6 side, the bind check of
// the IPv4 side, whose listeners sit at a port, and the process tree.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace morvex {
namespace {

// A socket of another program: bound to `address` at `port` (0: a free one), listening when
// asked. Closed when dropped.
class OtherSocket {
  public:
    OtherSocket(int family, std::uint16_t port, bool listening) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage storage{};
        int len = 0;
        if (family == AF_INET6) {
            DWORD one = 1;
            // IPV6_V6ONLY limits the socket to the IPv6 side, so the IPv6 and IPv4 sides of one
            // port can be checked apart.
            setsockopt(s_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                       sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        auto* addr = reinterpret_cast<sockaddr*>(&storage);
        // When listening is false, the || ends the check before listen() runs, so the socket is
        // only bound.
        ok_ = bind(s_, addr, len) == 0 && (!listening || listen(s_, 4) == 0) &&
              getsockname(s_, addr, &len) == 0;
        // When bind fails, getsockname is not called and the address still holds the requested
        // port.
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(addr)->sin_port);
    }
    ~OtherSocket() { closesocket(s_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

  private:
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// Binds IPv4 loopback at port 0, reads back the chosen port and closes the socket on return. The
// port is free at that moment but not reserved afterwards.
std::uint16_t free_port() {
    OtherSocket probe(AF_INET, 0, false);
    return probe.port();
}

// While the hold is taken, a second IPv6 bind at the port fails but an IPv4 listener at the same
// port succeeds.
TEST(WinPorts, HoldKeepsTheIpv6SideAndLeavesTheIpv4SideFree) {
    const std::uint16_t port = free_port();
    platform::Ipv6LoopbackHold hold;
    ASSERT_TRUE(hold.acquire(port));
    ASSERT_TRUE(hold.held());
    EXPECT_FALSE(OtherSocket(AF_INET6, port, true).ok());
    EXPECT_TRUE(OtherSocket(AF_INET, port, true).ok());
}

// A socket on the IPv6 side makes acquire() fail, whether it only bound the port or also listens;
// held() then stays false.
TEST(WinPorts, HoldIsRefusedWhileAnotherSocketHasTheIpv6Side) {
    for (bool listening : {true, false}) {
        OtherSocket other(AF_INET6, 0, listening);
        ASSERT_TRUE(other.ok());
        platform::Ipv6LoopbackHold hold;
        EXPECT_FALSE(hold.acquire(other.port())) << listening;
        EXPECT_FALSE(hold.held());
    }
}

// The check counts a socket that is only bound as well as one that listens.
TEST(WinPorts, BindCheckOfTheIpv4Side) {
    EXPECT_FALSE(platform::ipv4_loopback_port_in_use(free_port()));
    for (bool listening : {true, false}) {
        OtherSocket other(AF_INET, 0, listening);
        ASSERT_TRUE(other.ok());
        EXPECT_TRUE(platform::ipv4_loopback_port_in_use(other.port())) << listening;
    }
}

TEST(WinPorts, ListenerOfAnotherProcessIsNotOurTrees) {
    OtherSocket other(AF_INET, 0, true);
    ASSERT_TRUE(other.ok());
    platform::Ipv6LoopbackHold hold;
    // The hold passed here was never acquired, and -1 is given as the second argument.
    auto holders = platform::loopback_port_holders(other.port(), -1, hold);
    // Wine lists no owning process, and then nothing can be told.
    if (holders.known) {
        EXPECT_TRUE(holders.others);
        EXPECT_FALSE(holders.tree_listening);
    }
    // A port nobody holds is known to be free: known is true and others is false.
    auto nothing = platform::loopback_port_holders(free_port(), -1, hold);
    EXPECT_TRUE(nothing.known);
    EXPECT_FALSE(nothing.others);
}

// The tree of a process starts with that process itself and contains a child it spawned. The
// terminated child then exits with 1.
TEST(WinPorts, ProcessTreeHoldsTheChildren) {
    platform::SpawnOptions options;
    options.program = wintest::child_program();
    options.args = {"sleep"};
    auto spawned = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned));
    auto& child = std::get<platform::ChildProcess>(spawned);
    const auto tree = platform::process_tree(static_cast<int>(GetCurrentProcessId()));
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front(), static_cast<int>(GetCurrentProcessId()));
    EXPECT_NE(std::find(tree.begin(), tree.end(), child.pid()), tree.end());
    EXPECT_EQ(platform::process_tree(child.pid()).front(), child.pid());
    EXPECT_EQ(child.terminate(), std::nullopt);
    EXPECT_EQ(wintest::wait_exit(child), 1u);
}

}  // namespace
}  // namespace morvex
