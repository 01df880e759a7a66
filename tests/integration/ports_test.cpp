// The port checks of the platform layer against real sockets and processes: the hold on the
// IPv6 side, the bind check of the IPv4 side, and whose sockets sit at a port.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <optional>
#include <variant>

#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "road_support.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using test::ForeignSocket;

namespace {

bool ipv6_loopback_here() {
    test::ForeignListener probe(0, {ForeignSocket::Ipv6Loopback});
    return probe.bound();
}

bool bound_sockets_listed() {
    utsname u{};
    int major = 0, minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 8));
}

// A connection attempt to [::1]:`port`: the errno it ends with, 0 when it was accepted.
int connect_ipv6_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

platform::ChildProcess spawn_shell(const std::string& script) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    auto spawned = platform::ChildProcess::spawn(options);
    if (auto* error = std::get_if<std::string>(&spawned)) ADD_FAILURE() << *error;
    return std::move(std::get<platform::ChildProcess>(spawned));
}

}  // namespace

TEST(PortHold, KeepsTheIpv6SideFromEveryoneAndLeavesTheIpv4SideFree) {
    if (!ipv6_loopback_here()) GTEST_SKIP() << "no IPv6 loopback here";
    const std::uint16_t port = free_port();
    platform::Ipv6LoopbackHold hold;
    ASSERT_TRUE(hold.acquire(port));
    ASSERT_TRUE(hold.held());
    EXPECT_TRUE(hold.acquire(port));  // held already

    // Nobody binds [::1] or [::] at the port, with or without sharing, and a connection there is
    // refused, so that a client of "localhost" goes on to 127.0.0.1.
    for (auto address : {ForeignSocket::Ipv6Loopback, ForeignSocket::Ipv6Any}) {
        for (bool reuse : {false, true}) {
            test::ForeignListener other(port, {address, reuse, true});
            EXPECT_FALSE(other.bound()) << address << " " << reuse;
            EXPECT_EQ(other.error(), EADDRINUSE);
        }
    }
    EXPECT_EQ(connect_ipv6_loopback(port), ECONNREFUSED);
    // The IPv4 side is the service's.
    test::ForeignListener service(port, {ForeignSocket::Ipv4Loopback});
    EXPECT_TRUE(service.bound()) << std::strerror(service.error());
}

TEST(PortHold, IsRefusedWhileAnotherSocketHasTheIpv6Side) {
    if (!ipv6_loopback_here()) GTEST_SKIP() << "no IPv6 loopback here";
    for (const ForeignSocket& how : {ForeignSocket{ForeignSocket::Ipv6Loopback, true, true},
                                     ForeignSocket{ForeignSocket::Ipv6Loopback, false, false},
                                     ForeignSocket{ForeignSocket::Ipv6Any, true, true}}) {
        test::ForeignListener other(0, how);
        ASSERT_TRUE(other.bound());
        platform::Ipv6LoopbackHold hold;
        EXPECT_FALSE(hold.acquire(other.port())) << how.address;
        EXPECT_FALSE(hold.held());
        // Once it is gone, the hold is had.
        other.close();
        EXPECT_TRUE(hold.acquire(other.port()));
        EXPECT_TRUE(hold.held());
    }
}

TEST(PortCheck, BindCheckOfTheIpv4Side) {
    struct Case {
        const char* name;
        std::optional<ForeignSocket> other;
        bool in_use;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, false},
        {"listening", ForeignSocket{ForeignSocket::Ipv4Loopback}, true},
        {"listening on 0.0.0.0", ForeignSocket{ForeignSocket::Ipv4Any}, true},
        {"bound, sharing with no one", ForeignSocket{ForeignSocket::Ipv4Loopback, false, false},
         true},
        {"bound on 0.0.0.0, sharing with no one",
         ForeignSocket{ForeignSocket::Ipv4Any, false, false}, true},
        // Passes the bind: only the socket tables show it (see PortHolders below).
        {"bound, sharing", ForeignSocket{ForeignSocket::Ipv4Loopback, true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = free_port();
        std::unique_ptr<test::ForeignListener> other;
        if (c.other) {
            other = std::make_unique<test::ForeignListener>(port, *c.other);
            ASSERT_TRUE(other->bound()) << std::strerror(other->error());
        }
        EXPECT_EQ(platform::ipv4_loopback_port_in_use(port), c.in_use);
    }
}

TEST(PortCheck, TimeWaitOfAServerThatSharesIsNotInUse) {
    // A server with SO_REUSEADDR, as Node's are, that closes its connection first and goes.
    const std::uint16_t port = [] {
        test::ForeignListener server(0, {ForeignSocket::Ipv4Loopback});
        return server.port();
    }();
    {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(server, 4), 0);
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ::close(accepted);  // the server's side closes first and waits out TIME_WAIT
        char c;
        EXPECT_EQ(::recv(client, &c, 1, 0), 0);
        ::close(client);
        ::close(server);
    }
    EXPECT_FALSE(platform::ipv4_loopback_port_in_use(port));
    platform::Ipv6LoopbackHold hold;
    EXPECT_FALSE(platform::loopback_port_holders(port, -1, hold).others);
}

TEST(PortHolders, TellsTheProcessTreesSocketsFromEveryoneElses) {
    const std::uint16_t port = free_port();
    platform::Ipv6LoopbackHold hold;
    ASSERT_TRUE(hold.acquire(port));
    // Nothing but our own hold there.
    auto nothing = platform::loopback_port_holders(port, -1, hold);
    EXPECT_TRUE(nothing.known);
    EXPECT_FALSE(nothing.tree_listening);
    EXPECT_FALSE(nothing.others);

    // A process that a child of ours started listens there: the child's tree.
    auto child = spawn_shell(node_program().string() + " -e 'require(\"net\").createServer()" +
                             ".listen(" + std::to_string(port) + ", \"127.0.0.1\")' & wait");
    ASSERT_TRUE(wait_until(
        [&] { return platform::loopback_port_holders(port, child.pid(), hold).tree_listening; }));
    auto tree = platform::loopback_port_holders(port, child.pid(), hold);
    EXPECT_TRUE(tree.known);
    EXPECT_FALSE(tree.others);
    // Seen from no tree, or from another child's, it is someone else's.
    auto other_child = spawn_shell("sleep 60");
    for (int root : {-1, other_child.pid()}) {
        auto holders = platform::loopback_port_holders(port, root, hold);
        EXPECT_TRUE(holders.known);
        EXPECT_FALSE(holders.tree_listening) << root;
        EXPECT_TRUE(holders.others) << root;
    }
    for (auto* c : {&child, &other_child}) {
        for (int pid : platform::process_tree(c->pid())) ::kill(pid, SIGKILL);
    }
}

TEST(PortHolders, SeesABoundSocketThatSharesThePort) {
    if (!bound_sockets_listed()) GTEST_SKIP() << "this kernel lists no bound-only sockets";
    for (auto address : {ForeignSocket::Ipv4Loopback, ForeignSocket::Ipv4Any}) {
        test::ForeignListener other(0, {address, true, false});
        ASSERT_TRUE(other.bound());
        platform::Ipv6LoopbackHold hold;
        auto holders = platform::loopback_port_holders(other.port(), -1, hold);
        EXPECT_TRUE(holders.known);
        EXPECT_TRUE(holders.others) << address;
    }
}

TEST(ProcessTree, IsTheProcessAndItsDescendants) {
    auto child = spawn_shell("sleep 60 & sleep 60 & wait");
    std::vector<int> tree;
    ASSERT_TRUE(wait_until([&] {
        tree = platform::process_tree(child.pid());
        return tree.size() == 3;
    }));
    EXPECT_EQ(tree.front(), child.pid());
    for (int pid : tree) EXPECT_TRUE(process_running(pid)) << pid;
    for (int pid : tree) ::kill(pid, SIGKILL);
    // Once reaped, it is no tree at all.
    EXPECT_TRUE(wait_until([&] { return platform::process_tree(child.pid()).empty(); }));
}
