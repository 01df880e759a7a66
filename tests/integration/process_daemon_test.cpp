// Starting the service: what the service process sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "integration/process_support.hpp"
#include "shell/daemon_process.hpp"

using namespace morvex;
using morvex::proctest::ChildGuard;
using morvex::proctest::kDeadline;
using morvex::proctest::kProbe;
using morvex::proctest::ProbeReport;
using morvex::proctest::read_all;
using morvex::proctest::run_probe;
using morvex::proctest::TempDir;

namespace {}  // namespace

// The probe run by /bin/sh reports its arguments, its working directory and what it finds on
// standard input; the last check expects /dev/null and then end of input.
TEST(DaemonSpawn, ServiceSeesItsPathItsScriptItsFolderAndEndOfInput) {
    TempDir dir;
    // An empty map, so the service gets only the inherited environment.
    auto r = shell::spawn_daemon(proctest::sh(), kProbe, dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(r)) << std::get<std::string>(r);
    auto report = run_probe(std::move(std::get<platform::ChildProcess>(r)));
    // The runtime path comes first exactly as passed, then the script.
    EXPECT_EQ(report.args, (std::vector<std::string>{"/bin/sh", kProbe.string()}));
    EXPECT_EQ(report.cwd, dir.path().string());
    EXPECT_EQ(report.stdin_lines, (std::vector<std::string>{"/dev/null", "eof"}));
}

TEST(DaemonSpawn, EnvironmentIsOursWithTheEntriesLaidOver) {
    // Set in this process so that the child can only see it by inheriting the environment.
    ASSERT_EQ(::setenv("MORVEX_TEST_INHERITED", "kept", 1), 0);
    // A stale value already present, so the map's "8080" must replace the inherited one.
    ASSERT_EQ(::setenv("HTTP_PORT", "stale", 1), 0);
    // Values containing spaces must reach the service whole.
    std::map<std::string, std::string> env = {
        {"APP_NAME", "Morvex"},
        {"HTTP_PORT", "8080"},
        {"HTTP_HOST", "localhost"},
        {"BASE_URL", "http://localhost:8080"},
        {"LOCALE_CODE", "en"},
        {"TIMEZONE", "UTC"},
        {"MORVEX_WORKSPACE", "/tmp/w s/workspace"},
        {"MORVEX_LOG_DIR", "/tmp/w s/logs"},
        {"MORVEX_WEB_DIST", "/tmp/r/web"},
        {"MORVEX_BRIDGE", "/tmp/r/mcp-bridge/bridge.mjs"},
    };
    TempDir dir;
    auto r = shell::spawn_daemon(proctest::sh(), kProbe, dir.path(), env);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(r)) << std::get<std::string>(r);
    auto report = run_probe(std::move(std::get<platform::ChildProcess>(r)));
    for (const auto& [name, value] : env) EXPECT_EQ(report.env[name], value) << name;
    EXPECT_EQ(report.env["MORVEX_TEST_INHERITED"], "kept");
    ASSERT_NE(std::getenv("PATH"), nullptr);
    // PATH is inherited unchanged, since the map does not name it.
    EXPECT_EQ(report.env["PATH"], std::getenv("PATH"));
}

// A runtime path that does not exist gives the string alternative: the system's error text
// followed by "(os error N)".
TEST(DaemonSpawn, MissingRuntimeIsTheSystemsError) {
    TempDir dir;
    auto r = shell::spawn_daemon(dir.path() / "morvex-node", "app.js", dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "No such file or directory (os error 2)");
}
