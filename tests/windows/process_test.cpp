// The Windows child process: what a started program receives and how its end is observed.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "platform/process.hpp"
#include "platform/win32/spawn_parts.hpp"
#include "platform/win32/wide.hpp"
#include "support.hpp"

namespace morvex {
namespace {

using platform::ChildProcess;
using platform::SpawnOptions;
using wintest::finish;
using wintest::lines_of;

// Spawns the program or, on failure, records the error and aborts the test process, since no child
// can be returned.
ChildProcess start(SpawnOptions options) {
    auto r = ChildProcess::spawn(options);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "spawn failed: " << *err;
        std::abort();
    }
    return std::move(std::get<ChildProcess>(r));
}

// The helper child reads its first argument as the instruction ("args", "env", "sleep", ...) and
// any further arguments as its input.
SpawnOptions child_with(std::vector<std::string> args) {
    SpawnOptions o;
    o.program = wintest::child_program();
    o.args = std::move(args);
    return o;
}

// The child sees exactly its own path and the one script argument, whatever the argument holds.
TEST(WinChildProcess, SeesExactlyTheGivenArgument) {
    // A copy of the child inside a folder with spaces makes the program path itself need quoting.
    wintest::TempDir dir;
    auto spaced = dir.path() / "folder with spaces";
    std::filesystem::create_directories(spaced);
    auto program = spaced / "child copy.exe";
    std::filesystem::copy_file(wintest::child_program(), program);

    // The cases cover the empty string, embedded and enclosing quotes, trailing backslashes,
    // backslashes before a quote, a tab and UTF-8 text.
    const std::vector<std::string> cases = {
        "C:\\Program Files\\Morvex\\resources\\daemon\\app.js",
        "plain",
        "",
        "say \"hi\"",
        "\"quoted\"",
        "ends with backslash\\",
        "C:\\trailing\\\\",
        "back\\\\\"slash quote",
        "tab\there",
        "caf\xc3\xa9 \xe2\x82\xac",
    };
    for (const auto& arg : cases) {
        SCOPED_TRACE("argument: [" + arg + "]");
        // "args" comes first so the child knows what to do; the argument under test is last.
        auto o = child_with({"args", arg});
        o.program = program;
        auto child = start(o);
        auto f = finish(child);
        EXPECT_EQ(f.code, 0u);
        auto lines = lines_of(f.out);
        ASSERT_EQ(lines.size(), 4u) << f.out;
        EXPECT_EQ(lines[0], "argc=3");
        // arg[0] is the program path turned into UTF-8 text, exactly as it was passed.
        EXPECT_EQ(lines[1], "arg[0]=" + platform::win32::narrow(program.wstring()));
        EXPECT_EQ(lines[2], "arg[1]=args");
        EXPECT_EQ(lines[3], "arg[2]=" + arg);
    }
}

TEST(WinChildProcess, CommandLineQuoting) {
    struct Case {
        std::wstring arg;
        std::wstring quoted;
    };
    const std::vector<Case> cases = {
        {L"plain", L"plain"},           {L"", L"\"\""},     {L"a b", L"\"a b\""},
        {L"a\"b", L"\"a\\\"b\""},       {L"a\\b", L"a\\b"}, {L"a b\\", L"\"a b\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::win32::build_command_line(L"C:\\p.exe", {c.arg}),
                  L"\"C:\\p.exe\" " + c.quoted);
    }
}

TEST(WinChildProcess, StartsInTheWorkingFolder) {
    wintest::TempDir dir;
    auto work = dir.path() / "daemon dir";
    std::filesystem::create_directories(work);
    auto o = child_with({"cwd"});
    o.working_dir = work;
    auto child = start(o);
    auto f = finish(child);
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::filesystem::equivalent(std::filesystem::path(platform::win32::widen(lines[0])), work))
        << lines[0];
}

// An override replaces an inherited variable whose name differs only in case; the rest of the
// shell's environment is passed on.
TEST(WinChildProcess, EnvironmentOverridesIgnoreCase) {
    // Both variables are set in this process so that the child inherits them. They are removed
    // again once the child has finished.
    SetEnvironmentVariableW(L"Morvex_Case_Probe", L"inherited");
    SetEnvironmentVariableW(L"MORVEX_KEPT_PROBE", L"kept");
    // The child prints NAME=value for each requested name, in the order asked for.
    auto o = child_with({"env", "MORVEX_CASE_PROBE", "MORVEX_KEPT_PROBE", "HTTP_PORT", "PATH"});
    o.env = {{"MORVEX_CASE_PROBE", "override"}, {"HTTP_PORT", "8080"}};
    auto child = start(o);
    auto f = finish(child);
    SetEnvironmentVariableW(L"Morvex_Case_Probe", nullptr);
    SetEnvironmentVariableW(L"MORVEX_KEPT_PROBE", nullptr);
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 4u) << f.out;
    EXPECT_EQ(lines[0], "MORVEX_CASE_PROBE=override");
    EXPECT_EQ(lines[1], "MORVEX_KEPT_PROBE=kept");
    EXPECT_EQ(lines[2], "HTTP_PORT=8080");
    EXPECT_NE(lines[3].find('='), std::string::npos) << "PATH was not inherited";
}

TEST(WinChildProcess, EnvironmentBlockIsSortedAndCaseFolded) {
    // The override "PATH" replaces the inherited "path" regardless of case. Entries are sorted
    // without regard to case (alpha, Beta, PATH, Zeta), the "=C:" entry comes first, each entry
    // ends with a NUL, and one more NUL ends the block.
    auto block = platform::win32::build_environment_block(
        {L"=C:=C:\\work", L"path=C:\\bin", L"Zeta=1", L"alpha=2"},
        {{"PATH", "D:\\bin"}, {"Beta", "3"}});
    std::wstring expected = std::wstring(L"=C:=C:\\work") + L'\0' + L"alpha=2" + L'\0' + L"Beta=3" +
                            L'\0' + L"PATH=D:\\bin" + L'\0' + L"Zeta=1" + L'\0' + L'\0';
    EXPECT_EQ(block, expected);
}

// Standard input is a character device that gives 0 bytes when read, as the null device does.
TEST(WinChildProcess, StandardInputIsTheNullDevice) {
    auto child = start(child_with({"stdin"}));
    auto f = finish(child);
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 2u) << f.out;
    EXPECT_EQ(lines[0], "type=char");
    EXPECT_EQ(lines[1], "bytes=0");
}

// Each stream carries 2000 lines, all of which must arrive, and each stream must reach its end.
TEST(WinChildProcess, BothStreamsArePipedAndEnd) {
    auto child = start(child_with({"streams", "2000"}));
    auto f = finish(child);
    auto out = lines_of(f.out);
    auto err = lines_of(f.err);
    ASSERT_EQ(out.size(), 2000u);
    ASSERT_EQ(err.size(), 2000u);
    EXPECT_EQ(out.front(), "out 1");
    EXPECT_EQ(out.back(), "out 2000");
    EXPECT_EQ(err.front(), "err 1");
    EXPECT_EQ(err.back(), "err 2000");
    // Taken ends are gone.
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
}

TEST(WinChildProcess, ReportsTheExitCode) {
    // The codes include 4294967295, the largest 32-bit value. Each code must come back unchanged.
    for (std::uint32_t code : {0u, 1u, 42u, 259u, 3221225477u, 4294967295u}) {
        SCOPED_TRACE(code);
        auto child = start(child_with({"exit", std::to_string(code)}));
        EXPECT_EQ(finish(child).code, code);
    }
}

TEST(WinChildProcess, RunningChildHasNoStatus) {
    auto child = start(child_with({"sleep"}));
    auto out = child.take_stdout();
    char buffer[64];
    // The blocking read returns only once the child has written, so the child is surely running
    // when try_wait is called.
    ASSERT_GT(out->read(buffer, sizeof buffer), 0);  // "sleeping": it has started
    EXPECT_TRUE(std::holds_alternative<std::monostate>(child.try_wait()));
    EXPECT_FALSE(child.terminate().has_value());
    EXPECT_TRUE(wintest::eventually(
        [&] { return !std::holds_alternative<std::monostate>(child.try_wait()); }));
}

// A terminated child exits with 1. Terminating it again reports no error, and try_wait keeps
// returning 1.
TEST(WinChildProcess, TerminatedChildEndsWithCodeOne) {
    auto child = start(child_with({"sleep"}));
    EXPECT_GT(child.pid(), 0);
    EXPECT_FALSE(child.terminate().has_value());
    auto f = finish(child);
    EXPECT_EQ(f.code, 1u);
    // Terminating an ended child counts as done.
    EXPECT_FALSE(child.terminate().has_value());
    EXPECT_EQ(std::get<std::uint32_t>(child.try_wait()), 1u);
}

TEST(WinChildProcess, TerminatingAChildThatEndedByItselfIsDone) {
    auto child = start(child_with({"exit", "7"}));
    EXPECT_EQ(finish(child).code, 7u);
    EXPECT_FALSE(child.terminate().has_value());
    EXPECT_EQ(std::get<std::uint32_t>(child.try_wait()), 7u);
}

// The error text must end with " (os error 2)" and hold the system's message before that suffix.
TEST(WinChildProcess, MissingProgramIsErrorTwo) {
    wintest::TempDir dir;
    SpawnOptions o;
    o.program = dir.path() / "no such runtime.exe";
    o.args = {"app.js"};
    auto r = ChildProcess::spawn(o);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    const auto& text = std::get<std::string>(r);
    const std::string suffix = " (os error 2)";
    ASSERT_GE(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    EXPECT_GT(text.size(), suffix.size()) << "the system's message is missing";
}

// A child started by another thread at the same moment must not keep this child's pipes open:
// its output reaches its end as soon as it has ended.
TEST(WinChildProcess, PipesAreNotHeldByConcurrentChildren) {
    // Each round starts a sleeper on another thread while the quick child starts here.
    // finish(quick) has to see the end of quick's output although the sleeper is still running.
    // The mutex guards sleepers, and all sleepers are terminated at the end.
    std::vector<ChildProcess> sleepers;
    std::mutex mutex;
    for (int round = 0; round < 10; ++round) {
        auto sleeper = std::async(std::launch::async, [&] {
            auto c = start(child_with({"sleep"}));
            std::lock_guard lock(mutex);
            sleepers.push_back(std::move(c));
        });
        auto quick = start(child_with({"streams", "1"}));
        sleeper.get();
        auto f = finish(quick);
        EXPECT_EQ(f.out, "out 1\n");
    }
    for (auto& s : sleepers) EXPECT_FALSE(s.terminate().has_value());
}

// The service ends with the program that started it, however that program ends.
TEST(WinChildProcess, EndsWhenTheProgramThatStartedItEnds) {
    // The spawner prints "child <pid>" for the process it started; the test reads until that line
    // is complete.
    SpawnOptions o;
    o.program = wintest::sibling_program("morvex_win_spawner.exe");
    auto spawner = start(o);
    auto out = spawner.take_stdout();
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
        long n = out->read(buffer, sizeof buffer);
        ASSERT_GT(n, 0) << text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(text.rfind("child ", 0), 0u) << text;
    // substr(6) skips "child ", leaving the process id.
    const DWORD pid = static_cast<DWORD>(std::stoul(text.substr(6)));
    // SYNCHRONIZE access is enough to wait on the process. A zero wait that times out shows it is
    // still running.
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Ended from outside, as a crash or a kill would end it: no clean-up of its own runs.
    EXPECT_FALSE(spawner.terminate().has_value());
    // The child must end within 60 seconds of the spawner being killed.
    EXPECT_EQ(WaitForSingleObject(child, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(child);
}

}  // namespace
}  // namespace morvex
