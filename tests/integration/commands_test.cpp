// The shell's six commands, called the way the host hands a page call to the handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "support/exit_held.hpp"

#include "platform/error.hpp"
#include "road_support.hpp"
#include "shell/commands.hpp"

using namespace morvex;
using namespace morvex::roadtest;

namespace {

using Call = ShellCall;

// The answer of a command that answers before its handler returns.
void expect_answer(const Call& c, bool ok, const nlohmann::json& value) {
    EXPECT_TRUE(c.handled);
    EXPECT_TRUE(c.before_return);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.value, value);
}

// restart_daemon's answer, which comes after the handler has returned the window to its work.
void expect_later_answer(const Call& c, bool ok, const nlohmann::json& value) {
    EXPECT_TRUE(c.handled);
    EXPECT_TRUE(c.answered);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.value, value);
}

}  // namespace

TEST(ShellCommands, VersionCommandsAnswerThePackageVersion) {
    Road road;
    for (int i = 0; i < 2; ++i) {
        expect_answer(call_shell_command(road, "updater_version"), true, "0.27.1");
        auto state = call_shell_command(road, "updater_state");
        expect_answer(state, true, {{"enabled", true}, {"version", "0.27.1"}});
        EXPECT_EQ(state.value.dump(), R"({"enabled":true,"version":"0.27.1"})");
    }
}

TEST(ShellCommands, OtherNamesAreNotHandledAndNotAnswered) {
    Road road;
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    for (const char* name : {"Restart_daemon", "RESTART_DAEMON", "close_App", "restart_daemon ",
                             " close_app", "updater_versions", "updater_versio", "kill_daemon",
                             "plugin:app|restart_daemon", "", "updater-state"}) {
        auto c = call_shell_command(road, name);
        EXPECT_FALSE(c.handled) << name;
        EXPECT_FALSE(c.before_return) << name;
    }
    EXPECT_TRUE(process_running(pid));
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
}

TEST(ShellCommands, RestartWithAMissingRecordChangesNothing) {
    struct Case {
        const char* skip;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{{"config", "daemon configuration is unavailable"},
                                           {"slot", "daemon process handle is unavailable"},
                                           {"tail", "daemon output buffer is unavailable"},
                                           {"flags", "daemon recovery state is unavailable"}}) {
        SCOPED_TRACE(c.skip);
        Road road;
        road.register_records(c.skip);
        road.spawn();
        const int pid = road.slot_pid();
        expect_answer(call_shell_command(road, "restart_daemon"), false, c.error);
        EXPECT_TRUE(process_running(pid));
        EXPECT_EQ(road.slot_pid(), pid);
        EXPECT_FALSE(road.recovery_state().intended_shutdown);
        EXPECT_EQ(road.launched_pids().size(), 1u);
    }
}

TEST(ShellCommands, RestartReplacesTheServiceAndOpensItsPages) {
    Road road;
    road.register_records();
    road.spawn();
    const int old_pid = road.slot_pid();
    road.tail->lock()->push_back("old line");
    *road.flags->lock() = {true, true};  // after an earlier stop and the recovery

    expect_later_answer(call_shell_command(road, "restart_daemon"), true, nullptr);
    // The old service was terminated, the new one stored, the stop flag cleared; the one
    // recovery stays used.
    EXPECT_TRUE(wait_until([&] { return !process_running(old_pid); }));
    EXPECT_NE(road.slot_pid(), old_pid);
    EXPECT_TRUE(process_running(road.slot_pid()));
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(road.recovery_state().recovery_attempted);
    EXPECT_EQ(road.tail_lines(), std::vector<std::string>{});
    // Its own supervisor, with the program's timings, opens the pages.
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));

    // With the recovery used, an end of the restarted service goes straight to the error page.
    ASSERT_TRUE(road.wait_launched(road.slot_pid()));
    ASSERT_TRUE(wait_until([&] { return http_get(road.port, "/exit?code=1"); }));
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    EXPECT_TRUE(road.log->has(
        "[shell] The background service stopped unexpectedly (code 1 (0x00000001)) after Morvex "
        "had already started.; automatic recovery is not permitted"));
    EXPECT_EQ(road.launched_pids().size(), 2u);
}

TEST(ShellCommands, RestartWithoutARunningServiceStartsOne) {
    Road road;
    road.register_records();
    expect_later_answer(call_shell_command(road, "restart_daemon"), true, nullptr);
    EXPECT_TRUE(process_running(road.slot_pid()));
    EXPECT_TRUE(road.wait_launched(road.slot_pid()));
    EXPECT_EQ(road.launched_pids().size(), 1u);
}

TEST(ShellCommands, RestartWithTheRuntimeMissingFailsWithTheSystemError) {
    Road road;
    road.config->program = road.dir.path() / "no-such-runtime";
    road.register_records();
    // A service from an earlier launch is running.
    auto spawned = shell::spawn_daemon(node_program(), road.config->script,
                                       road.config->working_dir, road.config->env);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned));
    const int pid = std::get<platform::ChildProcess>(spawned).pid();
    *road.slot->lock() = std::move(std::get<platform::ChildProcess>(spawned));
    ASSERT_TRUE(road.wait_launched(pid));

    const std::string error =
        "failed to restart the background service: " + platform::os_error_text(2);
    EXPECT_NE(error.find("(os error 2)"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        expect_later_answer(call_shell_command(road, "restart_daemon"), false, error);
        EXPECT_TRUE(road.slot_empty());
        EXPECT_TRUE(road.recovery_state().intended_shutdown);
    }
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));

    // A later successful restart clears the stop flag again.
    road.config->program = node_program();
    expect_later_answer(call_shell_command(road, "restart_daemon"), true, nullptr);
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(process_running(road.slot_pid()));
}

TEST(ShellCommands, RestartWithAPoisonedSlotReleasesTheNewProcess) {
    Road road;
    road.register_records();
    poison(*road.slot);
    expect_later_answer(call_shell_command(road, "restart_daemon"), false,
                        "failed to update the daemon process handle");
    // The new process runs on, in no slot; the flag stays as the stop left it.
    ASSERT_TRUE(road.wait_launches(1));
    EXPECT_TRUE(process_running(road.launched_pids()[0]));
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
}

TEST(ShellCommands, RestartWithPoisonedFlagsStillSucceeds) {
    Road road;
    road.register_records();
    poison(*road.flags);
    expect_later_answer(call_shell_command(road, "restart_daemon"), true, nullptr);
    EXPECT_TRUE(process_running(road.slot_pid()));
}

TEST(ShellCommands, KillForUpdateStopsTheServiceAndKeepsTheWindow) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    const int pid = road.slot_pid();
    expect_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
    expect_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    // No error page and no recovery follow, and the application keeps running.
    road.expect_nothing_follows();
    EXPECT_FALSE(road.app->ended());
    EXPECT_TRUE(road.window() != nullptr);
}

TEST(ShellCommands, KillForUpdateAndCloseWithoutRecords) {
    Road road;
    expect_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    expect_answer(call_shell_command(road, "close_app"), true, nullptr);
    EXPECT_EQ(road.app->wait_exit(), 0);
}

TEST(ShellCommands, CloseStopsTheServiceAndEndsWithZero) {
    Road road;
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    expect_answer(call_shell_command(road, "close_app"), true, nullptr);
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_EQ(road.app->wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

// A restart that waits: the service's pages are open, and once the service is stopped its end
// is not seen until `held` lets go, as with a service that is slow to end.
class RestartWaiting : public ::testing::Test {
  protected:
    void SetUp() override {
        road.register_records();
        ASSERT_NO_FATAL_FAILURE(road.open());
        old_pid = road.slot_pid();
        held = std::make_unique<test::ExitHeld>(old_pid);
        if (!held->attached())
            GTEST_SKIP() << "this system does not let the test trace the service";
    }

    // restart_daemon from the error page, on a thread of its own; its stop has been made when
    // this returns.
    std::future<ShellCall> restart() {
        const std::uint64_t stops = road.flags->stops.load();
        auto call = std::async(std::launch::async,
                               [this] { return call_shell_command(road, "restart_daemon"); });
        EXPECT_TRUE(wait_until([&] { return road.flags->stops.load() > stops; }));
        return call;
    }

    Road road;
    int old_pid = -1;
    std::unique_ptr<test::ExitHeld> held;
};

// The window's calls while the restart waits are answered at once: nothing of the restart keeps
// the main thread.
TEST_F(RestartWaiting, PageCallsAreAnsweredAtOnce) {
    auto restarted = restart();
    // Killed, and its end not seen yet.
    ASSERT_TRUE(wait_until([&] { return !process_running(old_pid); }));
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto version = call_shell_command(road, "updater_version");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        expect_answer(version, true, "0.27.1");
    }
    const double ms = std::chrono::duration<double, std::milli>(slowest).count();
    RecordProperty("slowest_round_trip_ms", std::to_string(ms));
    std::cout << "slowest of 20 round trips during the restart's wait: " << ms << " ms\n";
    EXPECT_LT(slowest, std::chrono::milliseconds(250));

    held->release();
    expect_later_answer(restarted.get(), true, nullptr);
    EXPECT_TRUE(road.wait_launches(2));
    EXPECT_NE(road.slot_pid(), old_pid);
}

// Restarts that come meanwhile: every caller is answered once, and one service runs.
TEST_F(RestartWaiting, RestartsThatComeMeanwhileLeaveOneService) {
    std::vector<std::future<ShellCall>> calls;
    for (int n = 0; n < 3; ++n) calls.push_back(restart());
    held->release();
    for (auto& c : calls) expect_later_answer(c.get(), true, nullptr);

    // One new service, in the slot, and nothing else of ours runs.
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    const int running = road.slot_pid();
    EXPECT_TRUE(process_running(running));
    for (int pid : road.launched_pids()) {
        if (pid == running) continue;
        EXPECT_TRUE(wait_until([&] { return !process_running(pid); })) << pid;
    }
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
}

// The program begins to end meanwhile: no service is started after that.
TEST_F(RestartWaiting, CloseMeanwhileStartsNoService) {
    auto restarted = restart();
    expect_answer(call_shell_command(road, "close_app"), true, nullptr);
    EXPECT_EQ(road.app->wait_exit(), 0);
    held->release();

    expect_later_answer(restarted.get(), false,
                        "the restart was cancelled: the background service was stopped");
    EXPECT_EQ(road.launched_pids(), std::vector<int>{old_pid});
}
