// Child processes: how a child is started, its exit status, termination and reaping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "integration/process_support.hpp"

using namespace morvex;
using morvex::proctest::ChildGuard;
using morvex::proctest::is_reaped;
using morvex::proctest::kDeadline;
using morvex::proctest::kProbe;
using morvex::proctest::ProbeReport;
using morvex::proctest::read_all;
using morvex::proctest::run_probe;
using morvex::proctest::spawn_or_die;
using morvex::proctest::spawn_sh;
using morvex::proctest::TempDir;
using morvex::proctest::wait_until;

namespace {

// 9999 is returned when the wait timed out, so a comparison with any real exit code fails too,
// besides the EXPECT above.
std::uint32_t wait_code(platform::ChildProcess& child) {
    auto code = child.wait_for(kDeadline);
    EXPECT_TRUE(code.has_value());
    return code.value_or(9999);
}

}  // namespace

TEST(ChildProcess, ArgumentsReachTheChildUnchanged) {
    platform::SpawnOptions o;
    o.program = proctest::sh();
    // Covers a space inside an argument, an empty argument, and quote, dollar and backslash
    // characters, which arrive unchanged only if nothing reparses them.
    o.args = {kProbe.string(), "two words", "", "quote\"d 'and' $dollar \\"};
    auto report = run_probe(spawn_or_die(o));
    // The expected report starts with /bin/sh and the script path, then the three arguments
    // exactly as given.
    EXPECT_EQ(report.args, (std::vector<std::string>{"/bin/sh", kProbe.string(), "two words", "",
                                                     "quote\"d 'and' $dollar \\"}));
}

TEST(ChildProcess, ProgramThatCannotRunIsAnErrorAtSpawnTime) {
    TempDir dir;
    std::ofstream(dir.path() / "plain.txt") << "not a program\n";
    struct Case {
        std::filesystem::path program;
        std::filesystem::path working_dir;
        std::string code;
    };
    // A missing program, a file that is not executable, and a missing working folder; each must
    // fail in spawn itself, with the OS error number at the end of the message.
    const Case cases[] = {
        {dir.path() / "missing-program", {}, "(os error 2)"},
        {dir.path() / "plain.txt", {}, "(os error 13)"},
        {proctest::sh(), dir.path() / "missing-folder", "(os error 2)"},
    };
    for (const auto& c : cases) {
        platform::SpawnOptions o;
        o.program = c.program;
        o.working_dir = c.working_dir;
        auto r = platform::ChildProcess::spawn(o);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.program;
        const auto& text = std::get<std::string>(r);
        // A suffix check: the text must also be longer than the expected code, so a message that
        // is only the code does not pass.
        EXPECT_TRUE(text.size() > c.code.size() &&
                    text.compare(text.size() - c.code.size(), c.code.size(), c.code) == 0)
            << text;
    }
}

TEST(ChildProcess, ExitStatusWithoutWaiting) {
    struct Case {
        std::string script;
        std::uint32_t code;
    };
    // A child killed by a signal reports 128 plus the signal number, as a shell does: SIGTERM, 15,
    // gives 143.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& c : cases) {
        auto child = spawn_sh(c.script);
        EXPECT_EQ(wait_code(child), c.code) << c.script;
        // After wait_for has collected the status, try_wait still answers with the same code, and
        // the pid is already reaped.
        auto status = child.try_wait();
        ASSERT_TRUE(std::holds_alternative<std::uint32_t>(status)) << c.script;
        EXPECT_EQ(std::get<std::uint32_t>(status), c.code);
        EXPECT_TRUE(is_reaped(child.pid()));
    }
}

TEST(ChildProcess, RunningChildReportsNothingAndTerminateKillsIt) {
    auto child = spawn_sh("exec sleep 1000");
    ChildGuard guard(child);
    // monostate is try_wait's answer for a child that is still running.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(child.try_wait()));
    EXPECT_EQ(child.terminate(), std::nullopt);
    // 137 is 128 + 9, so the termination is by SIGKILL, which the exec'd sleep cannot catch.
    EXPECT_EQ(wait_code(child), 128u + 9u);
    EXPECT_TRUE(is_reaped(child.pid()));
    // Terminating an ended child is no error.
    EXPECT_EQ(child.terminate(), std::nullopt);
}

// Nobody waits on these children, so each check polls is_reaped until the process has left the
// kernel's list of our children.
TEST(ChildProcess, NoChildIsLeftAsAZombie) {
    // Ended on its own, without anyone asking for its status.
    {
        auto child = spawn_sh("exit 3");
        int pid = child.pid();
        EXPECT_TRUE(wait_until([&] { return is_reaped(pid); }));
    }
    // Released while running: it ends later (its output pipe is gone) and is still reaped.
    int released_pid;
    {
        // An endless writer: echo fails once nobody holds the read end, which ends the while loop.
        auto child = spawn_sh("while echo x; do :; done");
        released_pid = child.pid();
        EXPECT_TRUE(std::holds_alternative<std::monostate>(child.try_wait()));
    }
    EXPECT_TRUE(wait_until([&] { return is_reaped(released_pid); }));
    // Terminated and dropped at once.
    int killed_pid;
    {
        auto child = spawn_sh("exec sleep 1000");
        killed_pid = child.pid();
        EXPECT_EQ(child.terminate(), std::nullopt);
    }
    EXPECT_TRUE(wait_until([&] { return is_reaped(killed_pid); }));
}

TEST(ChildProcess, NoDescriptorOfOursReachesTheChild) {
    // A descriptor some library opened without close-on-exec, placed high.
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // F_DUPFD returns the lowest free descriptor at or above 40, so the copy sits well above the
    // child's 0, 1, 2 and the one ls opens.
    int leaked = ::fcntl(plain, F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    ::close(plain);

    platform::SpawnOptions o;
    o.program = "/bin/ls";
    o.args = {"-l", "/proc/self/fd/"};
    auto child = spawn_or_die(o);
    ChildGuard guard(child);
    auto out = child.take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string text = read_all(*out);
    EXPECT_EQ(wait_code(child), 0u);
    ::close(leaked);

    std::set<int> fds;
    std::map<int, std::string> targets;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // Each ls -l line of /proc/self/fd ends in "N -> target"; the number is the word between
        // the last space before the arrow and the arrow, e.g. "... 3 -> /proc/1/fd" gives 3 and
        // "/proc/1/fd".
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        fds.insert(fd);
        targets[fd] = line.substr(arrow + 4);
    }
    // 0, 1, 2 and the one ls opens to read the folder.
    ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << text;
    EXPECT_LE(fds.size(), 4u) << text;
    EXPECT_EQ(fds.count(leaked), 0u) << text;
    // stdin is /dev/null, while stdout and stderr are two distinct pipes back to us.
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u) << targets[1];
    EXPECT_EQ(targets[2].rfind("pipe:", 0), 0u) << targets[2];
    EXPECT_NE(targets[1], targets[2]);
}

TEST(ChildProcess, OutputPipesTakeABurstThatNobodyReadsYet) {
    // A service's burst goes on while its readers are busy elsewhere (a log write, a rotation).
    long max_size = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> max_size;
    // 1 << 20 is 1048576, the smallest allowed maximum pipe size that still lets one pipe hold a
    // 1000000-byte burst.
    if (max_size < (1 << 20)) GTEST_SKIP() << "pipes here are limited to " << max_size << " bytes";
    const std::string burst = "head -c 1000000 /dev/zero";
    auto child = spawn_sh(burst + "; " + burst + " >&2");
    ChildGuard guard(child);
    // Nothing is read until the child has ended: it ends only if each pipe took it all.
    EXPECT_EQ(child.wait_for(kDeadline), std::optional<std::uint32_t>(0));
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(read_all(*out).size(), 1000000u);
    EXPECT_EQ(read_all(*err).size(), 1000000u);
}

TEST(ChildProcess, DroppedHandleLeavesTheChildRunning) {
    platform::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    int pid;
    {
        auto child = spawn_or_die(o);
        pid = child.pid();
    }
    // Still alive (a signal 0 reaches it), and still ours to clean up.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return is_reaped(pid); }));
}

TEST(ChildProcess, OutlivesTheThreadThatAskedForIt) {
    // A recovery starts its service from a thread that ends soon after; the service must not go
    // with that thread, only with the program.
    std::optional<platform::ChildProcess> child;
    // The spawning thread is joined before any check, so every check runs after that thread has
    // ended.
    std::thread([&] { child.emplace(spawn_sh("exec sleep 1000")); }).join();
    ASSERT_TRUE(child);
    ChildGuard guard(*child);
    // Still running a second after its thread ended: wait_for returns no code and try_wait reports
    // it running.
    EXPECT_EQ(child->wait_for(std::chrono::seconds(1)), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(child->try_wait()));
}

TEST(ChildProcess, StartsWithDefaultSignalHandlingWhateverOursIs) {
    // Ignored and blocked here (as a terminal or a parent may leave them), default in the child.
    struct sigaction ignore {
    }, previous{};
    // Both changes are made just before spawn and undone right after it, so only the child's start
    // sees them and later tests keep the old handler and mask.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    platform::SpawnOptions o;
    o.program = "/bin/cat";
    o.args = {"/proc/self/status"};
    auto child = spawn_or_die(o);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR2, &previous, nullptr);
    ChildGuard guard(child);
    auto out = child.take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string text = read_all(*out);
    EXPECT_EQ(wait_code(child), 0u);

    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // Drops the spaces or tab after the colon, e.g. "SigBlk:\t0000000000000000" is stored as
        // "SigBlk" -> "0000000000000000".
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    // Both are hexadecimal signal masks; all zeros means the child blocks and ignores nothing,
    // although SIGUSR1 was blocked and SIGUSR2 ignored here at spawn time.
    EXPECT_EQ(fields["SigBlk"], "0000000000000000") << text;
    EXPECT_EQ(fields["SigIgn"], "0000000000000000") << text;
}
