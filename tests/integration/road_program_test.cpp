// Whole program runs on the headless host (the shell's fixture program) and of the real
// program where no window is needed: how a start stops, and how the program ends when it is
// told to from outside or killed.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/error.hpp"
#include "road_support.hpp"

using namespace morvex;
using namespace morvex::roadtest;

namespace {

// A program started with its output read into memory as it comes.
class Program {
  public:
    Program(const std::filesystem::path& exe, const std::map<std::string, std::string>& env,
            std::vector<std::string> args = {}) {
        platform::SpawnOptions o;
        o.program = exe;
        o.args = std::move(args);
        o.env = env;
        auto spawned = platform::ChildProcess::spawn(o);
        if (auto* error = std::get_if<std::string>(&spawned)) {
            ADD_FAILURE() << "cannot start " << exe << ": " << *error;
            return;
        }
        child_.emplace(std::move(std::get<platform::ChildProcess>(spawned)));
        readers_.emplace_back(&Program::read, this, std::move(*child_->take_stdout()), &out_);
        readers_.emplace_back(&Program::read, this, std::move(*child_->take_stderr()), &err_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (child_) {
            (void)child_->terminate();
            (void)child_->wait_for(kDeadline);
        }
        read_to_the_end();
    }

    // Waits until both output streams have ended.
    void read_to_the_end() {
        for (auto& t : readers_)
            if (t.joinable()) t.join();
    }

    int pid() const { return child_ ? child_->pid() : -1; }
    std::optional<std::uint32_t> wait_exit() {
        if (!child_) return std::nullopt;
        return child_->wait_for(kDeadline);
    }
    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    // The pid in the fixture's "fixture: service <pid>" line, once it came: -1 for "none".
    std::optional<int> service_pid() const {
        std::optional<int> pid;
        wait_until([&] {
            const std::string text = out();
            const std::string prefix = "fixture: service ";
            auto at = text.find(prefix);
            if (at == std::string::npos) return false;
            auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            const std::string value = text.substr(at + prefix.size(), end - at - prefix.size());
            pid = value == "none" ? -1 : std::atoi(value.c_str());
            return true;
        });
        return pid;
    }

  private:
    void read(platform::PipeReader pipe, std::string* into) {
        char buf[4096];
        for (;;) {
            long n = pipe.read(buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            into->append(buf, static_cast<std::size_t>(n));
        }
    }

    std::optional<platform::ChildProcess> child_;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// The per-user folders of one program run, given to the program through its environment.
struct ProgramHome {
    TempDir dir;
    std::uint16_t port = free_port();
    ProgramHome() {
        std::filesystem::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
    }
    std::filesystem::path runtime_dir() const { return dir.path() / "runtime"; }
    std::filesystem::path log_file() const {
        return dir.path() / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_DATA_HOME", (dir.path() / "data").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", runtime_dir().string()},
                {"MORVEX_HTTP_PORT", std::to_string(port)}};
    }
    // Sockets left in the runtime folder (the hand-over channel while an instance runs).
    std::vector<std::filesystem::path> sockets() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(runtime_dir(), ec))
            if (e.is_socket(ec)) out.push_back(e.path());
        return out;
    }
};

const std::filesystem::path kShellApp = MORVEX_SHELL_APP;

bool gone(int pid) {
    return !process_running(pid);
}

}  // namespace

TEST(RoadProgram, ServiceThatCannotBeStartedStopsTheStartWithItsMessage) {
    ProgramHome home;
    // A copy of the program with a runtime beside it that is no program at all.
    const auto prog = home.dir.path() / "prog";
    std::filesystem::create_directories(prog);
    std::filesystem::copy_file(kShellApp, prog / "morvex_shell_app");
    std::ofstream(prog / "morvex-node") << "not a program\n";
    ::chmod((prog / "morvex-node").c_str(), 0644);

    Program program(prog / "morvex_shell_app", home.env());
    EXPECT_EQ(program.service_pid(), std::optional<int>(-1)) << program.err();
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(1));
    const std::string message = "failed to spawn daemon sidecar: " + platform::os_error_text(13);
    EXPECT_NE(program.err().find(message + "\n"), std::string::npos) << program.err();
    EXPECT_NE(read_file(home.log_file()).find("[app_lib][ERROR] [shell] " + message + "\n"),
              std::string::npos)
        << read_file(home.log_file());
}

TEST(RoadProgram, TerminationSignalsEndItAsClosingTheWindowDoes) {
    ProgramHome home;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        // Each run also shows that the one before let go of the lock, the channel and the port.
        Program program(kShellApp, home.env());
        auto service = program.service_pid();
        ASSERT_TRUE(service && *service > 0) << program.err();
        ASSERT_TRUE(wait_until([&] { return http_get(home.port, "/"); })) << program.err();
        EXPECT_FALSE(home.sockets().empty());

        ASSERT_EQ(::kill(program.pid(), sig), 0);
        EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(0)) << program.err();
        EXPECT_TRUE(wait_until([&] { return gone(*service); }));
        EXPECT_EQ(home.sockets(), std::vector<std::filesystem::path>{});
    }
    EXPECT_EQ(read_file(home.log_file()).find("[ERROR]"), std::string::npos)
        << read_file(home.log_file());
}

TEST(RoadProgram, KilledProgramTakesItsServiceAlong) {
    ProgramHome home;
    Program program(kShellApp, home.env());
    auto service = program.service_pid();
    ASSERT_TRUE(service && *service > 0) << program.err();
    ASSERT_TRUE(wait_until([&] { return http_get(home.port, "/"); })) << program.err();

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(128 + SIGKILL));
    EXPECT_TRUE(wait_until([&] { return gone(*service); }));
    // The port is free again for the next start's service.
    EXPECT_TRUE(wait_until([&] { return !http_get(home.port, "/"); }));
}

TEST(RoadProgram, WithoutADisplayTheProgramEndsWith101) {
    ProgramHome home;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    Program program(std::filesystem::path(MORVEX_STAGE_DIR) / "morvex", home.env());
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(101));
    EXPECT_EQ(program.err().rfind("error while running Morvex application: ", 0), 0u)
        << program.err();
    EXPECT_FALSE(std::filesystem::exists(home.log_file()));
}

namespace {

// A copy of the shell's fixture program whose bundled service is `script` (with the fixtures'
// shared page serving beside it) and whose runtime is the staged one. Returns the program.
std::filesystem::path program_with_service(const std::filesystem::path& root,
                                           const std::filesystem::path& script) {
    namespace fs = std::filesystem;
    const fs::path fixtures = MORVEX_FIXTURES_DIR;
    const auto prog = root / "prog";
    fs::create_directories(prog / "resources" / "daemon");
    fs::copy_file(kShellApp, prog / "morvex_shell_app");
    fs::copy_file(script, prog / "resources" / "daemon" / "app.js");
    fs::copy_file(fixtures / "serve_pages.js", prog / "resources" / "daemon" / "serve_pages.js");
    fs::create_symlink(fs::read_symlink(node_program()), prog / "morvex-node");
    return prog / "morvex_shell_app";
}

// How often each line "<tag> <burst> <number> \uFFFDxxx..." of the log service's bursts is in
// the log files of `log_dir`, by "<LEVEL> <tag> <burst>"; `other` counts the service's other
// lines.
struct BurstLines {
    std::map<std::string, std::vector<char>> seen;
    long other = 0;
};

BurstLines burst_lines(const std::filesystem::path& log_dir, int lines) {
    BurstLines b;
    for (const char* key : {"INFO out 1", "INFO out 2", "WARN err 1", "WARN err 2"})
        b.seen[key].assign(static_cast<std::size_t>(lines), 0);
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("] [daemon] ");
            if (at == std::string::npos) continue;
            auto level = line.rfind('[', at);
            const std::string text = line.substr(at + 11);
            auto it =
                text.size() == 33
                    ? b.seen.find(line.substr(level + 1, at - level - 1) + " " + text.substr(0, 5))
                    : b.seen.end();
            const int n = it == b.seen.end() ? -1 : std::atoi(text.substr(6, 6).c_str());
            if (n < 0 || n >= lines) {
                ++b.other;
                continue;
            }
            ++it->second[static_cast<std::size_t>(n)];
        }
    }
    return b;
}

}  // namespace

TEST(RoadProgram, ATerminationSignalRightAfterABurstLosesNoLine) {
    ProgramHome home;
    const auto record = home.dir.path() / "record";
    const int bytes = 4'000'000;  // each burst, on each stream: far more than a pipe holds
    const int lines = bytes / 32;
    auto env = home.env();
    env["LOG_E2E_RECORD"] = record.string();
    env["LOG_E2E_BURST_BYTES"] = std::to_string(bytes);
    env["LOG_E2E_TERMINATE_PARENT"] = "1";
    env["LOG_E2E_STRAY"] = "1";
    Program program(
        program_with_service(home.dir.path(),
                             std::filesystem::path(MORVEX_FIXTURES_DIR) / "log_e2e_service.js"),
        env);
    ASSERT_TRUE(program.service_pid().value_or(-1) > 0) << program.err();
    // The page's first request sets the bursts off; the service sends the program SIGTERM the
    // moment its last write has gone through. A byte in each line that is not UTF-8 keeps the
    // readers at their busiest.
    ASSERT_TRUE(wait_until([&] { return http_get(home.port, "/"); })) << program.err();
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(0)) << program.err();

    auto got = burst_lines(home.log_file().parent_path(), lines);
    EXPECT_EQ(got.other, 0);
    for (const auto& [key, marks] : got.seen)
        EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), lines) << key;
}

namespace {
const std::filesystem::path kStartStop = MORVEX_START_STOP;
}  // namespace

TEST(RoadProgram, AWindowSystemThatFailsWhileTheTableIsMadeEndsWith101AndNothingElse) {
    // Under the sanitizers, whatever a thread still at work met at the end would be reported.
    ProgramHome home;
    Program program(kStartStop, home.env(), {"busy"});
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(101)) << program.err();
    program.read_to_the_end();
    EXPECT_EQ(program.err(),
              "error while running Morvex application: this program carries no window system; "
              "build it on a backend of its own\n");
    EXPECT_EQ(program.out(), "");
}

TEST(RoadProgram, ATableThatCannotBeMadeEndsWith101AsAFailedContextDoes) {
    ProgramHome home;
    Program program(kStartStop, home.env(), {"fails"});
    EXPECT_EQ(program.wait_exit(), std::optional<std::uint32_t>(101)) << program.err();
    program.read_to_the_end();
    EXPECT_EQ(program.err(), "the generated application context failed during creation\n");
    EXPECT_FALSE(std::filesystem::exists(home.log_file()));
}
