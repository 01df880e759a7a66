// The whole hand-over on Windows between two real processes running the single-instance
// facility and the shell's callback: the later start hands over and ends with 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "platform/process.hpp"
#include "platform/win32/wide.hpp"
#include "support.hpp"

namespace morvex {
namespace {

platform::ChildProcess start_app(const std::string& id, std::vector<std::string> args,
                                 const std::filesystem::path& cwd) {
    platform::SpawnOptions o;
    o.program = wintest::sibling_program("morvex_win_instance_app.exe");
    o.args = std::move(args);
    o.working_dir = cwd;
    o.env = {{"MORVEX_TEST_IDENTIFIER", id}};
    auto r = platform::ChildProcess::spawn(o);
    if (!std::holds_alternative<platform::ChildProcess>(r)) std::abort();
    return std::move(std::get<platform::ChildProcess>(r));
}

// Lines of a process that keeps running (its stream is never read to its end).
class Lines {
  public:
    explicit Lines(platform::ChildProcess& child) : pipe_(*child.take_stdout()) {}
    std::string next() {
        std::string line;
        char c;
        while (pipe_.read(&c, 1) == 1 && c != '\n') line.push_back(c);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

  private:
    platform::PipeReader pipe_;
};

TEST(WinSingleInstance, LaterStartHandsOverAndEndsWithZero) {
    static std::atomic<int> counter{0};
    const std::string id = "com.morvex.facility-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
    wintest::TempDir dir;
    auto first = start_app(id, {}, dir.path());
    Lines first_out(first);
    ASSERT_EQ(first_out.next(), "ready");

    auto later = start_app(id, {"--workspace", "D:\\ws"}, dir.path());
    EXPECT_EQ(wintest::wait_exit(later), 0u);

    auto line = first_out.next();
    auto program =
        platform::win32::narrow(wintest::sibling_program("morvex_win_instance_app.exe").wstring());
    EXPECT_TRUE(line.starts_with("handover ")) << line;
    EXPECT_NE(line.find("|" + program + "|--workspace|D:\\ws"), std::string::npos) << line;
    // The window came forward, in this order.
    EXPECT_NE(line.find(" ; unminimize ; show ; set_focus"), std::string::npos) << line;

    EXPECT_EQ(first.terminate(), std::nullopt);
    EXPECT_EQ(wintest::wait_exit(first), 1u);
    // With the first instance gone the next start is a full instance again.
    auto next = start_app(id, {}, dir.path());
    Lines next_out(next);
    EXPECT_EQ(next_out.next(), "ready");
    EXPECT_EQ(next.terminate(), std::nullopt);
    wintest::wait_exit(next);
}

platform::ChildProcess start_peer(const std::string& mode, const std::string& id) {
    platform::SpawnOptions o;
    o.program = wintest::sibling_program("morvex_win_handover_peer.exe");
    o.args = {mode, id};
    auto r = platform::ChildProcess::spawn(o);
    if (!std::holds_alternative<platform::ChildProcess>(r)) std::abort();
    return std::move(std::get<platform::ChildProcess>(r));
}

TEST(WinSingleInstance, LaterStartThatCannotHandOverEndsWithOne) {
    // A window of the hand-over's names is there, but the record does not get through.
    for (const char* mode : {"vanish", "answer0"}) {
        static std::atomic<int> counter{0};
        const std::string id = "com.morvex.failing-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(counter++);
        wintest::TempDir dir;
        auto peer = start_peer(mode, id);
        Lines peer_out(peer);
        ASSERT_EQ(peer_out.next(), "ready") << mode;

        auto later = start_app(id, {"--workspace", "D:\\ws"}, dir.path());
        // Never an instance of its own: that one would run on.
        const auto code = wintest::wait_exit(later);
        EXPECT_EQ(code, 1u) << mode;
        if (code != 1u) later.terminate();
        auto done = wintest::finish(later);
        EXPECT_EQ(done.out.find("ready"), std::string::npos) << mode;
        EXPECT_NE(done.err.find("did not take over this start"), std::string::npos)
            << mode << ": " << done.err;
        peer.terminate();
        wintest::wait_exit(peer);
    }
}

}  // namespace
}  // namespace morvex
