// The automatic recovery's failure roads and the shell's stop of the service.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/error.hpp"
#include "road_support.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using host::log::Level;

// Without register_records, stop_daemon finds no records and must create none: both lookups are
// still null afterward.
TEST(StopDaemon, BeforeTheRecordsExistDoesNothing) {
    Road road;
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_EQ(road.handle().state().try_state<shell::RecoveryFlags>(), nullptr);
    EXPECT_EQ(road.handle().state().try_state<shell::DaemonChildSlot>(), nullptr);
}

// With the records registered but nothing spawned, the stop only marks the shutdown as intended
// and does not count as a recovery attempt.
TEST(StopDaemon, EmptySlotOnlySetsTheFlag) {
    Road road;
    road.register_records();
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_FALSE(road.recovery_state().recovery_attempted);
    EXPECT_TRUE(road.slot_empty());
}

TEST(StopDaemon, TerminatesTheRunningServiceAndASecondCallOnlySetsTheFlag) {
    Road road;
    road.register_records();
    road.spawn();
    // The pid is kept so the process can still be checked after the slot has been emptied.
    const int pid = road.slot_pid();
    ASSERT_TRUE(process_running(pid));
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));

    *road.flags->lock() = {};
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(road.slot_empty());
}

TEST(StopDaemon, ProcessThatHasAlreadyEndedCountsAsStopped) {
    Road road({{"ROAD_MODE", "exit"}, {"ROAD_EXIT_CODE", "3"}});
    road.register_records();
    road.spawn();
    // Waits until the slot has a status, i.e. the exit-mode service has ended on its own with code
    // 3, before stopping it.
    ASSERT_TRUE(wait_until([&] { return road.slot_status().has_value(); }));
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
}

TEST(StopDaemon, PoisonedLocks) {
    {
        SCOPED_TRACE("poisoned flags: the process is still stopped");
        Road road;
        road.register_records();
        road.spawn();
        const int pid = road.slot_pid();
        // With the flags poisoned the stop still empties the slot and ends the process, but
        // intended_shutdown stays unset.
        poison(*road.flags);
        road.app->on_main([&] { shell::stop_daemon(road.handle()); });
        EXPECT_TRUE(road.slot_empty());
        EXPECT_FALSE(road.recovery_state().intended_shutdown);
        EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
    }
    {
        SCOPED_TRACE("poisoned slot: the flag is set, nothing is terminated");
        Road road;
        road.register_records();
        road.spawn();
        const int pid = road.slot_pid();
        // With the slot poisoned the outcome reverses: the flag is set, while the slot keeps its
        // process and the process keeps running.
        poison(*road.slot);
        road.app->on_main([&] { shell::stop_daemon(road.handle()); });
        EXPECT_TRUE(road.recovery_state().intended_shutdown);
        EXPECT_FALSE(road.slot_empty());
        EXPECT_TRUE(process_running(pid));
    }
}

namespace {

// Brings a service to its pages, then ends it as an unexpected exit.
void open_then_end(Road& road) {
    ASSERT_NO_FATAL_FAILURE(road.open());
    // The service is asked to exit with code 1, which the shell logs as an unexpected stop and
    // answers with a recovery.
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
}

}  // namespace

TEST(RecoverDaemon, RuntimeThatVanishedShowsTheSpawnError) {
    Road road;
    // The service runs through a link that disappears before the recovery respawns.
    auto link = road.dir.path() / "morvex-node";
    // The first spawn goes through the link, and the link is removed before supervise, so only the
    // recovery's respawn finds the program missing.
    std::filesystem::create_symlink(node_program(), link);
    road.config->program = link;
    road.register_records();
    road.spawn();
    std::filesystem::remove(link);
    road.supervise();
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

    // The expected log line and page embed the same OS error text, built here for code 2, whose
    // message ends with "(os error 2)".
    const std::string error = platform::os_error_text(2);
    EXPECT_NE(error.find("(os error 2)"), std::string::npos);
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{
                  kExitedWarn,
                  kAttemptWarn,
                  {Level::Error, "app_lib", "[shell] daemon recovery failed to spawn: " + error}}));
    EXPECT_EQ(
        road.error_page(),
        shell::error_page_text("The background service could not be restarted: " + error, {}));
    // No supervisor was started; the slot still holds the ended process.
    EXPECT_EQ(road.slot_status(), std::optional<std::uint32_t>(1));
    // One launch in all: the failed respawn added no pid.
    EXPECT_EQ(road.launched_pids().size(), 1u);
}

TEST(RecoverDaemon, MissingLaunchConfigurationIsLoggedWithoutAPage) {
    Road road;
    // register_records is given "config" here; the recovery then reports the configuration as
    // unavailable, only in the log, with no error page.
    road.register_records("config");
    open_then_end(road);
    // Waits for the final log line itself, since no navigation marks the end of this failure.
    ASSERT_TRUE(wait_until([&] {
        return road.log->has("[shell] daemon recovery failed: configuration is unavailable");
    }));
    EXPECT_EQ(
        road.log->shell_records(),
        (std::vector<Record>{kExitedWarn,
                             kAttemptWarn,
                             {Level::Error, "app_lib",
                              "[shell] daemon recovery failed: configuration is unavailable"}}));
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
}

TEST(RecoverDaemon, PoisonedFlagsPermitNoRecovery) {
    Road road;
    road.register_records();
    // Poisoned before the service even opens, so the exit becomes a single error saying recovery
    // is not permitted, with no warnings before it and no second launch.
    poison(*road.flags);
    open_then_end(road);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{
                  {Level::Error, "app_lib",
                   "[shell] The background service stopped unexpectedly (code 1 (0x00000001)) "
                   "after Morvex had already started.; automatic recovery is not permitted"}}));
    EXPECT_EQ(road.launched_pids().size(), 1u);
}

TEST(RecoverDaemon, PoisonedTailIsLeftAndThePageHasNoLines) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    ASSERT_TRUE(http_get(road.port, "/say?line=kept"));
    ASSERT_TRUE(road.wait_tail_has("kept"));
    // Poisoned only after "kept" reached the tail, so the tail's content is known when its lock
    // fails.
    poison(*road.tail);
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    // The recovery goes on with the tail as it was.
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    EXPECT_EQ(road.tail_lines(), std::vector<std::string>{"kept"});
    // A second unexpected exit after the recovery ends on the error page, whose output section
    // shows the no-output text instead of "kept".
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    EXPECT_NE(road.error_page().find("<pre>(no output was captured from the background "
                                     "service)</pre>"),
              std::string::npos);
}

TEST(RecoverDaemon, PoisonedSlotLeavesTheNewProcessUnwatched) {
    Road road;
    road.register_records();
    // The slot becomes poisoned once the recovery has started, before it stores the process.
    road.log->on_record([&](const Record& r) {
        // Records are compared whole, so this fires only on the attempt warning, from inside the
        // logging call.
        if (r == kAttemptWarn) poison(*road.slot);
    });
    open_then_end(road);
    ASSERT_TRUE(wait_until(
        [&] { return road.log->has("[shell] daemon recovery failed to store child handle"); }));
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{kExitedWarn,
                                   kAttemptWarn,
                                   {Level::Error, "app_lib",
                                    "[shell] daemon recovery failed to store child handle"}}));
    // The new process runs on outside the slot (the test ends it through its pid).
    ASSERT_TRUE(road.wait_launches(2));
    // The second launched pid is the recovered process: running, while the slot still shows the
    // first process's exit code 1.
    EXPECT_TRUE(process_running(road.launched_pids()[1]));
    EXPECT_EQ(road.slot_status(), std::optional<std::uint32_t>(1));
}

TEST(RecoverDaemon, StopWhileItSpawnsLeavesNoServiceRunning) {
    Road road;
    road.register_records();
    // The stop lands after the recovery's look at the stop flag and before it stores its new
    // process: during its check of the port, the last step before the spawn.
    std::atomic<bool> recovering{false}, stopped{false};
    road.log->on_record([&](const Record& r) {
        if (r == kAttemptWarn) recovering = true;
    });
    // Only the connect hook differs from fast_timings: the first connect after the attempt warning
    // posts the stop to the main thread, and exchange ensures it is posted once.
    auto timings = fast_timings();
    timings.connect = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
        if (recovering && !stopped.exchange(true))
            road.app->on_main([&] { shell::stop_daemon(road.handle()); });
        // The real loopback connect still runs, so the recovery's own port check is unchanged.
        return platform::connect_loopback(port, timeout);
    };
    ASSERT_NO_FATAL_FAILURE(road.open(timings));
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));

    // The last expected record marks the end of the cancelled recovery, so the full list can be
    // compared once it appears.
    ASSERT_TRUE(wait_until([&] { return road.log->has(kCancelledRecords.back().message); }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(road.log->shell_records(), kCancelledRecords);
    // The process it had started is ended (perhaps before it could announce itself), and
    // nothing watches or opens anything.
    EXPECT_TRUE(wait_until([&] { return child_pids().empty(); }));
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    // Twenty poll intervals give any left-over watcher time to act; the page must still have been
    // opened only once, at the first start, and the error page never.
    std::this_thread::sleep_for(20 * fast_timings().exit_poll_interval);
    EXPECT_EQ(road.count_navigations(road.page_url()), 1u);
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
}
