// Another program on the service's port: no start goes ahead there, and nothing that answers
// on the port counts as our service unless our service is still running.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "road_support.hpp"
#include "shell/commands.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using host::log::Level;

namespace {

std::string taken_reason(std::uint16_t port) {
    return "Another program is already using port " + std::to_string(port) +
           ", so the background service cannot start. Close that program, then choose Restart "
           "daemon.";
}

}  // namespace

TEST(RoadPort, TakenAtFirstStartShowsTheErrorPageAndRestartWorksOnceItIsFree) {
    UserFolders folders;
    ForeignListener foreign(folders.port);
    host::headless::HeadlessApp app(test_context(), with_setup());
    const std::string reason = taken_reason(folders.port);

    // No service was started; the window went straight to the error page.
    auto window = app.window("main");
    EXPECT_EQ(
        window->journal(),
        (std::vector<std::string>{"maximize", "eval window.morvexSplash?.setVersion(\"v0.27.1\");",
                                  "navigate " + std::string(shell::ERROR_PAGE_URL)}));
    EXPECT_EQ(child_pids(), std::vector<int>{});
    auto& reg = app.handle().state();
    auto holder = reg.try_state<shell::ErrorPageHolder>();
    ASSERT_TRUE(holder);
    EXPECT_EQ(*holder->lock(), shell::error_page_text(reason, {}));
    EXPECT_NE(holder->lock()->find("port " + std::to_string(folders.port)), std::string::npos);
    host::log::flush();
    EXPECT_NE(read_file(folders.log_file()).find("[app_lib][ERROR] [shell] " + reason + "\n"),
              std::string::npos);

    // The records are there, so the restart can start the service once the port is free.
    auto slot = reg.try_state<shell::DaemonChildSlot>();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->lock()->has_value());
    ASSERT_TRUE(reg.try_state<shell::DaemonLaunchConfig>());
    foreign.close();
    ASSERT_EQ(restart_and_wait(app), std::nullopt);
    const std::string page = "http://localhost:" + std::to_string(folders.port) + "/";
    ASSERT_TRUE(wait_until([&] {
        auto n = window->navigations();
        return !n.empty() && n.back() == page;
    }));
    // The other program never saw a request, only the check's empty connection.
    EXPECT_EQ(foreign.received(), "");
    EXPECT_LE(foreign.connections(), 1u);

    app.on_main([&] { app.handle().get_window("main")->close(); });
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(RoadPort, TakenBeforeTheRecoveryShowsTheErrorPageWithoutARespawn) {
    Road road;
    road.register_records();
    // Once the service has ended and the recovery announces itself, another program takes the
    // port.
    std::unique_ptr<ForeignListener> foreign;
    road.log->on_record([&](const Record& r) {
        if (r.message == kAttemptWarn.message)
            foreign = std::make_unique<ForeignListener>(road.port);
    });
    ASSERT_NO_FATAL_FAILURE(road.open());
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

    const std::string reason = taken_reason(road.port);
    auto records = road.log->shell_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(),
              (Record{Level::Error, "app_lib", "[shell] daemon recovery failed: " + reason}));
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
    EXPECT_EQ(road.launched_pids().size(), 1u);
    EXPECT_EQ(road.slot_status(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(road.count_navigations(road.page_url()), 1u);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->received(), "");
}

TEST(RoadPort, RestartOnATakenPortAnswersTheReasonAndStartsNothing) {
    Road road;
    road.register_records();
    auto foreign = std::make_unique<ForeignListener>(road.port);
    const std::string reason = taken_reason(road.port);

    EXPECT_EQ(restart_and_wait(*road.app), reason);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
    EXPECT_TRUE(road.log->has("[shell] " + reason));
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_EQ(road.launched_pids().size(), 0u);
    EXPECT_EQ(foreign->received(), "");

    // Free again: the next restart starts the service.
    foreign.reset();
    EXPECT_EQ(restart_and_wait(*road.app), std::nullopt);
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
}

TEST(RoadPort, ConnectionMadeAfterOurServiceEndedIsItsEarlyEnd) {
    Road road({{"ROAD_MODE", "exit"}, {"ROAD_EXIT_CODE", "3"}});
    ForeignListener foreign(road.port);
    road.register_records();
    road.spawn();
    // The probe's first attempt is held until our service has ended; the other program then
    // accepts it.
    auto timings = fast_timings();
    timings.connect = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
        EXPECT_TRUE(wait_until([&] { return road.slot_status().has_value(); }));
        return platform::connect_loopback(port, timeout);
    };
    road.supervise(timings);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

    const std::string reason = ended_before_serving(3, road.port);
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{{Level::Error, "app_lib", "[shell] " + reason}}));
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
    EXPECT_EQ(road.count_navigations(road.page_url()), 0u);
    // The other program's own thread takes the connection in its own time.
    EXPECT_TRUE(wait_until([&] { return foreign.connections() >= 1; }));
    EXPECT_EQ(foreign.received(), "");
}

namespace {

using test::ForeignSocket;

// Whether the kernel lists bound-only sockets in its socket tables (Linux 6.8 and later), the
// only place where a bound socket that shares its port can be seen.
bool bound_sockets_listed() {
    utsname u{};
    int major = 0, minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 8));
}

struct ForeignCase {
    const char* name;
    ForeignSocket how;
    bool seen_only_in_tables = false;  // a bound socket that shares the port
};

// Another program's socket of `c` on the port; false (with the reason traced) when this system
// cannot make it or cannot see it.
bool make_foreign(std::unique_ptr<ForeignListener>& foreign, std::uint16_t port,
                  const ForeignCase& c) {
    if (c.seen_only_in_tables && !bound_sockets_listed()) {
        std::cout << c.name << ": skipped, this kernel lists no bound-only sockets\n";
        return false;
    }
    foreign = std::make_unique<ForeignListener>(port, c.how);
    if (foreign->bound()) return true;
    const bool v6 =
        c.how.address == ForeignSocket::Ipv6Loopback || c.how.address == ForeignSocket::Ipv6Any;
    EXPECT_TRUE(v6 && (foreign->error() == EADDRNOTAVAIL || foreign->error() == EAFNOSUPPORT))
        << std::strerror(foreign->error());
    std::cout << c.name << ": skipped, no IPv6 loopback here\n";
    return false;
}

}  // namespace

// Another program's socket at the port, on either loopback family, listening or only bound to
// listen later: the start does not go ahead, and the other program hears nothing from us.
TEST(RoadPort, AnotherProgramsSocketOnEitherFamilyKeepsTheServiceFromStarting) {
    const ForeignCase cases[] = {
        {"listening on [::1]", {ForeignSocket::Ipv6Loopback}},
        {"listening on [::]", {ForeignSocket::Ipv6Any}},
        {"bound on [::1]", {ForeignSocket::Ipv6Loopback, false, false}},
        {"bound on 127.0.0.1", {ForeignSocket::Ipv4Loopback, false, false}},
        {"bound on 0.0.0.0", {ForeignSocket::Ipv4Any, false, false}},
        {"bound on 127.0.0.1, shared", {ForeignSocket::Ipv4Loopback, true, false}, true},
        {"bound on 0.0.0.0, shared", {ForeignSocket::Ipv4Any, true, false}, true},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.register_records();
        std::unique_ptr<ForeignListener> foreign;
        if (!make_foreign(foreign, road.port, c)) continue;

        const std::string reason = taken_reason(road.port);
        auto answer = call_shell_command(road, "restart_daemon");
        EXPECT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, reason);
        ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
        EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
        EXPECT_TRUE(road.log->has("[shell] " + reason));
        EXPECT_EQ(road.launched_pids(), std::vector<int>{});
        EXPECT_EQ(foreign->connections(), 0u);
    }
}

// Our service is running, but what answers on its port is another program's, or another
// program keeps a socket bound there to listen once ours is gone: that is no readiness.
TEST(RoadPort, AnotherProgramsSocketAtReadinessIsReportedAndThePagesStayClosed) {
    const ForeignCase cases[] = {
        // Our service cannot listen and tries again; the other program answers meanwhile.
        {"listening on 127.0.0.1", {ForeignSocket::Ipv4Loopback}},
        // Our service listens beside it.
        {"bound on 127.0.0.1, shared", {ForeignSocket::Ipv4Loopback, true, false}, true},
        {"bound on 0.0.0.0, shared", {ForeignSocket::Ipv4Any, true, false}, true},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        std::unique_ptr<ForeignListener> foreign;
        if (!make_foreign(foreign, road.port, c)) continue;
        road.register_records();
        road.spawn();
        road.supervise();
        ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

        const std::string reason = taken_reason(road.port);
        EXPECT_EQ(road.log->shell_records(),
                  (std::vector<Record>{{Level::Error, "app_lib", "[shell] " + reason}}));
        EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
        EXPECT_EQ(road.count_navigations(road.page_url()), 0u);
        EXPECT_EQ(foreign->received(), "");
    }
}

// A listener of a process that our service started is our service's.
TEST(RoadPort, ListenerOfTheServicesOwnHelperIsItsReadiness) {
    Road road({{"ROAD_MODE", "helper"}});
    road.register_records();
    road.spawn();
    road.supervise();
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));
    EXPECT_TRUE(road.wait_launches(2));
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
    EXPECT_EQ(road.log->shell_records(), std::vector<Record>{});
}

// Connections that our ended service closed first wait out TIME_WAIT on its port; they are
// not another program, and the next start goes ahead.
TEST(RoadPort, TimeWaitLeftByOurEndedServiceIsNoOtherProgram) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    // HTTP/1.0 without keep-alive, read to its end: the service closes each connection first.
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(road.port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(req.size()));
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
    auto time_waits = [&] {
        std::ifstream in("/proc/net/tcp");
        char local_port[8];
        std::snprintf(local_port, sizeof local_port, ":%04X", road.port);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "06" && local.size() > 5 && local.substr(local.size() - 5) == local_port)
                ++n;
        }
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return time_waits() > 0; }));

    auto answer = call_shell_command(road, "restart_daemon");
    EXPECT_TRUE(answer.ok) << answer.value;
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
}
