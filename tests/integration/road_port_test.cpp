// Another program on the service's port: no start goes ahead there, and nothing that answers
// on the port counts as our service unless our service is still running.
#include <gtest/gtest.h>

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
    host::MaybeError restarted = std::string("not run");
    app.on_main([&] { restarted = shell::restart_daemon(app.handle(), fast_timings()); });
    ASSERT_EQ(restarted, std::nullopt);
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

    host::MaybeError restarted;
    road.app->on_main([&] { restarted = shell::restart_daemon(road.handle(), fast_timings()); });
    EXPECT_EQ(restarted, reason);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
    EXPECT_TRUE(road.log->has("[shell] " + reason));
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_EQ(road.launched_pids().size(), 0u);
    EXPECT_EQ(foreign->received(), "");

    // Free again: the next restart starts the service.
    foreign.reset();
    road.app->on_main([&] { restarted = shell::restart_daemon(road.handle(), fast_timings()); });
    EXPECT_EQ(restarted, std::nullopt);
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
    EXPECT_GE(foreign.connections(), 1u);
    EXPECT_EQ(foreign.received(), "");
}
