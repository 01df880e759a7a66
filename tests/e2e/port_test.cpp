// The service's port seen from the real window: `localhost` there reaches our service and
// nothing else, on both loopback families. The web engine tries ::1 first for "localhost", so
// another program's listener there, or one that takes the port when ours cannot, would get the
// window with the service pages' rights.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/e2e.hpp"
#include "support/foreign_listener.hpp"
#include "support/road_service.hpp"

using namespace morvex::e2e;
using morvex::test::ForeignListener;
using morvex::test::ForeignSocket;

namespace {

std::string taken_record(std::uint16_t port) {
    return "[ERROR] [shell] Another program is already using port " + std::to_string(port) +
           ", so the background service cannot start. Close that program, then choose Restart "
           "daemon.";
}

// Waits for the program's report that the port is taken, or for the other program to receive
// anything; then checks that it received nothing and that the error page is in the window.
void expect_taken_and_nothing_received(ServiceProgram& run, Process& program,
                                       ForeignListener& foreign, std::uint16_t port) {
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program.pid(), 180s);
    ASSERT_TRUE(w) << run.err();
    const auto log = run.log_file();
    wait_until(
        [&] {
            return !foreign.received().empty() ||
                   read_text(log).find(taken_record(port)) != std::string::npos;
        },
        120s);
    EXPECT_EQ(foreign.received(), "");
    ASSERT_NE(read_text(log).find(taken_record(port)), std::string::npos) << read_text(log);
    ASSERT_TRUE(wait_until(
        [&] { return shows_error_heading(run.x.display(), *w, run.dir / "e.png"); }, 120s, 500ms));

    xd.request_close(*w);
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(foreign.received(), "");
}

}  // namespace

TEST(Port, ListenerOnIpv6LoopbackBeforeTheStartGetsNothingFromTheWindow) {
    ServiceProgram run("port-ipv6-first", road_service(), "ROAD_E2E_RECORD");
    const auto port = free_tcp_port();
    ForeignListener foreign(port, {ForeignSocket::Ipv6Loopback});
    if (!foreign.bound())
        GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(foreign.error());
    run.env["MORVEX_HTTP_PORT"] = std::to_string(port);

    auto program = run.start();
    ASSERT_NO_FATAL_FAILURE(expect_taken_and_nothing_received(run, *program, foreign, port));
    EXPECT_EQ(pids_with(run.record, "launch"), std::vector<int>{});
}

TEST(Port, SocketBoundBeforeTheStartThatListensOnceTheServiceIsStartedGetsNothing) {
    ServiceProgram run("port-bound-first", road_service(), "ROAD_E2E_RECORD");
    const auto port = free_tcp_port();
    // Bound without listening, so a connection there is refused as on a free port.
    ForeignListener foreign(port, {ForeignSocket::Ipv4Loopback, false, false});
    ASSERT_TRUE(foreign.bound()) << std::strerror(foreign.error());
    run.env["MORVEX_HTTP_PORT"] = std::to_string(port);

    auto program = run.start();
    // The other program listens as soon as our service has been started, if it ever is.
    const auto log = run.log_file();
    wait_until(
        [&] {
            return !pids_with(run.record, "launch").empty() ||
                   read_text(log).find(taken_record(port)) != std::string::npos;
        },
        120s);
    if (!pids_with(run.record, "launch").empty()) {
        ASSERT_TRUE(foreign.listen()) << std::strerror(foreign.error());
    }
    ASSERT_NO_FATAL_FAILURE(expect_taken_and_nothing_received(run, *program, foreign, port));
}

TEST(Port, ListenerOnIpv6LoopbackAfterThePageShowsGetsNothingAcrossTheRecovery) {
    ServiceProgram run("port-ipv6-later", road_service(), "ROAD_E2E_RECORD");
    const auto port = free_tcp_port();
    run.env["MORVEX_HTTP_PORT"] = std::to_string(port);
    {
        ForeignListener probe(0, {ForeignSocket::Ipv6Loopback});
        if (!probe.bound()) GTEST_SKIP() << "no IPv6 loopback here";
    }

    auto program = run.start();
    XDisplay xd(run.x.display());
    ASSERT_TRUE(xd.wait_for_window(program->pid(), 180s)) << run.err();
    ASSERT_TRUE(wait_seen(run.record, 1)) << read_text(run.log_file());

    // Another program tries the IPv6 side now; then our service ends and the one recovery
    // opens the pages again.
    ForeignListener foreign(port, {ForeignSocket::Ipv6Loopback});
    const int first = pids_with(run.record, "launch").at(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    wait_until(
        [&] { return !foreign.received().empty() || pids_with(run.record, "seen").size() == 2; },
        180s);
    EXPECT_EQ(foreign.received(), "");
    ASSERT_EQ(pids_with(run.record, "seen").size(), 2u) << read_text(run.log_file());
    EXPECT_EQ(pids_with(run.record, "seen").at(1), pids_with(run.record, "launch").at(1));
    // It could never take the address to begin with.
    EXPECT_FALSE(foreign.bound());
    EXPECT_EQ(foreign.error(), EADDRINUSE);
}
