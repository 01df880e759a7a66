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
    expect_later_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
    expect_later_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    // No error page and no recovery follow, and the application keeps running.
    road.expect_nothing_follows();
    EXPECT_FALSE(road.app->ended());
    EXPECT_TRUE(road.window() != nullptr);
}

TEST(ShellCommands, KillForUpdateAndCloseWithoutRecords) {
    Road road;
    expect_later_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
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

namespace {

// Runs the fixture service of the log tests in place of the road's own, without a supervisor,
// and has it write two bursts of 2 MB on each stream; the number of 32-byte lines of each burst
// once the service says that its last write went through, or 0.
int service_after_its_bursts(Road& road) {
    const int bytes = 2'000'000;
    const auto record = road.dir.path() / "record";
    road.config->script = std::filesystem::path(MORVEX_FIXTURES_DIR) / "log_e2e_service.js";
    road.config->env["LOG_E2E_RECORD"] = record.string();
    road.config->env["LOG_E2E_BURST_BYTES"] = std::to_string(bytes);
    road.register_records();
    auto spawned = shell::spawn_daemon(road.config->program, road.config->script,
                                       road.config->working_dir, road.config->env);
    if (!std::holds_alternative<platform::ChildProcess>(spawned)) {
        ADD_FAILURE() << std::get<std::string>(spawned);
        return 0;
    }
    auto child = std::move(std::get<platform::ChildProcess>(spawned));
    EXPECT_EQ(shell::capture_daemon_output(child, road.tail), std::nullopt);
    *road.slot->lock() = std::move(child);
    // Its page's first request sets the bursts off.
    if (!wait_until([&] { return http_get(road.port, "/"); }) ||
        !wait_until([&] { return read_file(record).find("written ") != std::string::npos; })) {
        ADD_FAILURE() << "the service wrote no bursts";
        return 0;
    }
    return bytes / 32;
}

// How many of the bursts' lines are logged, once each, at their stream's level.
long logged_burst_lines(const Road& road, int lines) {
    std::map<std::string, std::vector<char>> seen;
    for (const char* key : {"out 1", "out 2", "err 1", "err 2"})
        seen[key].assign(static_cast<std::size_t>(lines), 0);
    for (const auto& r : road.log->records()) {
        if (r.message.size() != 9 + 31 || r.message.rfind("[daemon] ", 0) != 0) continue;
        auto it = seen.find(r.message.substr(9, 5));
        const bool out = r.message[9] == 'o';
        if (it == seen.end() || r.level != (out ? host::log::Level::Info : host::log::Level::Warn))
            continue;
        const int n = std::atoi(r.message.substr(15, 6).c_str());
        if (n >= 0 && n < lines) ++it->second[static_cast<std::size_t>(n)];
    }
    long once = 0;
    for (const auto& [key, marks] : seen) once += std::count(marks.begin(), marks.end(), 1);
    return once;
}

}  // namespace

TEST(ShellCommands, KillForUpdateAnswersOnceWhatTheServiceWroteIsLogged) {
    Road road;
    const int lines = service_after_its_bursts(road);
    ASSERT_GT(lines, 0);
    // Right after the last write the pipes still hold lines: the answer waits for them.
    expect_later_answer(call_shell_command(road, "kill_daemon_for_update"), true, nullptr);
    EXPECT_EQ(logged_burst_lines(road, lines), 4L * lines);
    EXPECT_TRUE(road.slot_empty());
}

TEST(ShellCommands, CloseEndsTheProgramOnceWhatTheServiceWroteIsLogged) {
    Road road;
    const int lines = service_after_its_bursts(road);
    ASSERT_GT(lines, 0);
    expect_answer(call_shell_command(road, "close_app"), true, nullptr);
    EXPECT_EQ(road.app->wait_exit(), 0);
    EXPECT_EQ(logged_burst_lines(road, lines), 4L * lines);
}

TEST(ShellCommands, KillForUpdateWithItsPipesHeldElsewhereAnswersAfterAWaitThatTheWindowSurvives) {
    Road road;
    road.register_records();
    road.spawn();
    // Another holder of the pipes' write ends, as a process that the service started can be:
    // the readers never see the ends of their streams.
    const std::string fds = "/proc/" + std::to_string(road.slot_pid()) + "/fd/";
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } out{::open((fds + "1").c_str(), O_WRONLY | O_CLOEXEC)},
        err{::open((fds + "2").c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(out.fd, 0);
    ASSERT_GE(err.fd, 0);

    // The kill's answer is awaited on a thread of its own, so that the window can be called
    // meanwhile.
    auto kill = std::async(std::launch::async,
                           [&] { return call_shell_command(road, "kill_daemon_for_update"); });
    // The window goes on meanwhile.
    ASSERT_TRUE(wait_until([&] { return road.slot_empty(); }));
    expect_answer(call_shell_command(road, "updater_version"), true, "0.27.1");
    EXPECT_EQ(kill.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const Call killed = kill.get();
    EXPECT_FALSE(killed.before_return);
    expect_later_answer(killed, true, nullptr);
    EXPECT_TRUE(road.slot_empty());
}
