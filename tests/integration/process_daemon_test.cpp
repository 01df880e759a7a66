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
using morvex::proctest::read_all;
using morvex::proctest::TempDir;

namespace {

const std::filesystem::path kProbe = std::filesystem::path(MORVEX_FIXTURES_DIR) / "probe.sh";

// The probe's report, split into its sections.
struct ProbeReport {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> stdin_lines;
    std::map<std::string, std::string> env;
};

ProbeReport parse_probe(const std::string& text) {
    ProbeReport r;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0 &&
            (line == "--args" || line == "--cwd" || line == "--stdin" || line == "--env")) {
            section = line;
            continue;
        }
        if (section == "--args") {
            r.args.push_back(line);
        } else if (section == "--cwd") {
            r.cwd = line;
        } else if (section == "--stdin") {
            r.stdin_lines.push_back(line);
        } else if (section == "--env") {
            auto eq = line.find('=');
            if (eq != std::string::npos) r.env.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return r;
}

ProbeReport run_probe(platform::ChildProcess child) {
    ChildGuard guard(child);
    auto out = child.take_stdout();
    EXPECT_TRUE(out.has_value());
    std::string text = read_all(*out);
    auto code = child.wait_for(kDeadline);
    EXPECT_EQ(code, std::optional<std::uint32_t>(0));
    return parse_probe(text);
}

}  // namespace

TEST(DaemonSpawn, ServiceSeesItsPathItsScriptItsFolderAndEndOfInput) {
    TempDir dir;
    auto r = shell::spawn_daemon(proctest::sh(), kProbe, dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(r)) << std::get<std::string>(r);
    auto report = run_probe(std::move(std::get<platform::ChildProcess>(r)));
    EXPECT_EQ(report.args, (std::vector<std::string>{"/bin/sh", kProbe.string()}));
    EXPECT_EQ(report.cwd, dir.path().string());
    EXPECT_EQ(report.stdin_lines, (std::vector<std::string>{"/dev/null", "eof"}));
}

TEST(DaemonSpawn, EnvironmentIsOursWithTheEntriesLaidOver) {
    ASSERT_EQ(::setenv("MORVEX_TEST_INHERITED", "kept", 1), 0);
    ASSERT_EQ(::setenv("HTTP_PORT", "stale", 1), 0);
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
    EXPECT_EQ(report.env["PATH"], std::getenv("PATH"));
}

TEST(DaemonSpawn, MissingRuntimeIsTheSystemsError) {
    TempDir dir;
    auto r = shell::spawn_daemon(dir.path() / "morvex-node", "app.js", dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "No such file or directory (os error 2)");
}
