// The setup hook against the staged sample service, with per-user folders in a temp folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "road_support.hpp"
#include "shell/hooks.hpp"
#include "shell/setup.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using host::log::Level;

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
    host::log::flush();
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

namespace {

std::set<std::string> rotated_files(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "Morvex.log" && name.rfind("Morvex_", 0) == 0) out.insert(name);
    }
    return out;
}

std::string file_tail(const std::filesystem::path& p, std::size_t bytes) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(size > bytes ? size - bytes : 0));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The setup's own log settings, seen in the files: the limit of 20,000,000 bytes, exactly (a
// first line that fills the file up to the limit goes into it; one byte more and the file is
// moved aside first), and the 8 moved-aside files kept.
TEST(RoadSetup, LogFileLimitAndKeptFilesAreTheSetupsOwn) {
    auto old_name = [](int n) { return "Morvex_2020-01-01_00-00-0" + std::to_string(n) + ".log"; };
    struct Case {
        const char* name;
        bool first_line_fits;       // room for exactly the first line, else one byte short
        bool at_the_limit = false;  // no room at all: moved aside when the log is set up
    };
    for (const Case& c : std::vector<Case>{{"room for the first line", true},
                                           {"one byte short", false},
                                           {"at the limit", false, true}}) {
        SCOPED_TRACE(c.name);
        UserFolders folders;
        const std::string port_line =
            "[app_lib][INFO] [shell] daemon port = " + std::to_string(folders.port) + "\n";
        // The shell's first record: "[YYYY-MM-DD][HH:MM:SS]" and the line above.
        const std::uintmax_t first_line = 22 + port_line.size();
        const std::uintmax_t size_at_start =
            c.at_the_limit ? 20'000'000 : 20'000'000 - first_line + (c.first_line_fits ? 0 : 1);
        std::filesystem::create_directories(folders.log_dir());
        std::ofstream(folders.log_file()).close();
        std::filesystem::resize_file(folders.log_file(), size_at_start);
        for (int n = 1; n <= 9; ++n) std::ofstream(folders.log_dir() / old_name(n)) << "old\n";
        {
            host::headless::HeadlessApp app(test_context(), with_setup());
            EXPECT_TRUE(host::log::enabled(Level::Info));
            EXPECT_FALSE(host::log::enabled(Level::Debug));
            app.on_main([&] { app.handle().get_window("main")->close(); });
            EXPECT_EQ(app.wait_exit(), 0);
        }
        host::log::flush();

        std::vector<std::string> fresh;  // moved aside during this run
        std::set<std::string> old_left;
        for (auto& name : rotated_files(folders.log_dir())) {
            if (name.rfind("Morvex_2020-", 0) == 0)
                old_left.insert(name);
            else
                fresh.push_back(name);
        }
        if (c.first_line_fits) {
            // The first line went into the old file, which ends with it at exactly the limit
            // (moved aside by a later line, or not yet).
            auto holder = fresh.empty() ? folders.log_file() : folders.log_dir() / fresh[0];
            EXPECT_EQ(std::filesystem::file_size(holder), 20'000'000u);
            EXPECT_EQ(file_tail(holder, port_line.size()), port_line);
        } else {
            // Moved aside untouched before the first line; the new file begins with it.
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(std::filesystem::file_size(folders.log_dir() / fresh[0]), size_at_start);
            EXPECT_EQ(read_file(folders.log_file()).find(port_line), 22u);
        }
        if (c.at_the_limit) {
            // Pruned to 7 before the move and kept at 8: two old files went.
            std::set<std::string> expected;
            for (int n = 3; n <= 9; ++n) expected.insert(old_name(n));
            EXPECT_EQ(old_left, expected);
        }
    }
}
