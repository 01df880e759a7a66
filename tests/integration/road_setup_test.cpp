// The setup hook against the staged sample service, with per-user folders in a temp folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "road_support.hpp"
#include "shell/hooks.hpp"
#include "shell/setup.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using host::log::Level;

namespace {

// Per-user folders and the port for one program run, set before any thread of the test starts.
struct UserFolders {
    TempDir dir;
    std::uint16_t port = free_port();
    UserFolders() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        ::setenv("MORVEX_HTTP_PORT", std::to_string(port).c_str(), 1);
    }
    std::filesystem::path log_file() const {
        return dir.path() / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
    }
    std::filesystem::path service_data() const {
        return dir.path() / "data" / "com.morvex.desktop";
    }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

host::Builder with_setup() {
    host::Builder b;
    b.setup(shell::setup_shell);
    b.on_window_event(shell::on_window_event);
    return b;
}

}  // namespace

TEST(RoadSetup, StartsTheServiceAndOpensItsPages) {
    UserFolders folders;
    host::headless::HeadlessApp app(test_context(), with_setup());
    auto& reg = app.handle().state();
    auto slot = reg.try_state<shell::DaemonChildSlot>();
    ASSERT_TRUE(slot);
    EXPECT_TRUE(reg.try_state<shell::DaemonOutputTail>());
    EXPECT_TRUE(reg.try_state<shell::RecoveryFlags>());
    EXPECT_TRUE(reg.try_state<shell::ErrorPageHolder>());
    auto config = reg.try_state<shell::DaemonLaunchConfig>();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->port, folders.port);
    EXPECT_EQ(config->env.at("HTTP_PORT"), std::to_string(folders.port));
    const int pid = [&] {
        auto g = slot->lock();
        return g->has_value() ? (*g)->pid() : -1;
    }();
    ASSERT_GT(pid, 0);

    const std::string page = "http://localhost:" + std::to_string(folders.port) + "/";
    auto window = app.window("main");
    ASSERT_TRUE(wait_until([&] {
        auto n = window->navigations();
        return !n.empty() && n.back() == page;
    }));
    EXPECT_EQ(window->journal(),
              (std::vector<std::string>{
                  "maximize",
                  "eval window.morvexSplash?.setVersion(\"v0.27.1\");",
                  "eval " + status_script("Starting the local workspace service..."),
                  "eval " + status_script("Connecting to the local workspace service..."),
                  "eval " + status_script("Workspace ready. Opening Morvex..."),
                  "navigate " + page,
              }));
    // The shell's first line in its own log file names the port.
    const std::string log = read_file(folders.log_file());
    auto first_shell = log.find("[app_lib][INFO] [shell] ");
    ASSERT_NE(first_shell, std::string::npos) << log;
    EXPECT_EQ(log.substr(first_shell, log.find('\n', first_shell) - first_shell),
              "[app_lib][INFO] [shell] daemon port = " + std::to_string(folders.port));
    EXPECT_TRUE(std::filesystem::is_directory(folders.service_data() / "workspace"));
    EXPECT_TRUE(std::filesystem::is_directory(folders.service_data() / "logs"));

    // Closing the window stops the service and ends with 0.
    app.on_main([&] { app.handle().get_window("main")->close(); });
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

TEST(RoadSetup, StopDuringStartUpEndsWithOneAndTerminatesTheService) {
    Road road;
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    testing::internal::CaptureStderr();
    road.app->on_main([&] { shell::stop_program(road.handle(), "failed to spawn thread"); });
    EXPECT_EQ(road.app->wait_exit(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to spawn thread\n"),
              std::string::npos);
    EXPECT_TRUE(road.log->has("[shell] failed to spawn thread"));
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

TEST(RoadSetupDeathTest, UnusableLogFolderIsTheHooksError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UserFolders folders;
            // The log folder cannot be created below a plain file.
            std::ofstream(folders.dir.path() / "state").put('x');
            host::headless::HeadlessApp app(test_context(), with_setup());
            std::_Exit(0);  // not reached: the failed hook ends the program
        },
        testing::ExitedWithCode(1), "Failed to setup app: error encountered during setup hook: ");
}
