// One instance per logon session under Windows: the named lock and the hidden hand-over window
// between real processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "platform/process.hpp"
#include "platform/win32/handover.hpp"
#include "platform/win32/wide.hpp"
#include "support.hpp"

namespace morvex {
namespace {

using platform::ChildProcess;
using platform::SpawnOptions;

// Builds a name unique across processes through the process id and within this process through the
// counter: a process with id 4120 gets "com.morvex.test-4120-0", then "-1". The tests add "-sim",
// "-sic" or "-siw" to it, so tests running side by side never share a lock or a window.
std::string unique_name() {
    static std::atomic<int> counter{0};
    return "com.morvex.test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

// Starts the peer program that lies beside the test binary, with an empty working folder unless
// one is given. A failed start records a test failure and then aborts the whole test process,
// because no child could be returned.
ChildProcess start_peer(std::vector<std::string> args,
                        const std::filesystem::path& working_dir = {}) {
    SpawnOptions o;
    o.program = wintest::sibling_program("morvex_win_handover_peer.exe");
    o.args = std::move(args);
    o.working_dir = working_dir;
    auto r = ChildProcess::spawn(o);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "spawn failed: " << *err;
        std::abort();
    }
    return std::move(std::get<ChildProcess>(r));
}

// Reads the peer's output line by line. The peers' streams are read by lines, never to their
// end: under wine the desktop process that a first window starts inherits the starter's
// handles and keeps its pipes open.
class LineSource {
  public:
    // Takes the child's standard output and dereferences the result, so the stream must not have
    // been taken from this child before.
    explicit LineSource(ChildProcess& child) : pipe_(*child.take_stdout()) {}
    // Returns one line without its '\n' and without a trailing '\r', so "ready\r\n" gives "ready".
    // It reads in 512-byte chunks and keeps any bytes past the newline for the next call. It
    // returns nullopt once the pipe reports its end or an error before a full line, so a last line
    // without a newline is dropped.
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            char chunk[512];
            long n = pipe_.read(chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    platform::PipeReader pipe_;
    // Bytes already read from the pipe but not yet returned; it may hold the start of several
    // lines.
    std::string buffer_;
};

TEST(WinHandover, LaterStartDeliversItsFolderAndArguments) {
    wintest::TempDir dir;
    auto name = unique_name();
    auto first = start_peer({"serve", name});
    LineSource first_out(first);
    // A nullopt from next() compares unequal to "ready", so a peer that dies before its first line
    // fails here.
    ASSERT_EQ(first_out.next(), "ready");

    // Another tag is answered 1 and ignored: the record printed next is the later start's.
    std::vector<std::uint8_t> stray = {'x', '|', 'y', 0};
    // Tag 7 is not the hand-over's tag, and the payload is not a record. The serving peer answers
    // 1 without printing anything, so the next record it prints has to come from the later start.
    auto sent = platform::win32::send_copydata(platform::win32::widen(name + "-sic"),
                                               platform::win32::widen(name + "-siw"), 7, stray);
    EXPECT_TRUE(sent.delivered) << sent.error;
    EXPECT_EQ(sent.answer, 1);

    // The later start runs in the temporary folder, which comes back as the first field of the
    // record.
    auto later =
        start_peer({"later", name, "--workspace", "D:\\ws", "morvex://open?x=1"}, dir.path());
    LineSource later_out(later);
    EXPECT_EQ(later_out.next(), "answer=1");
    EXPECT_EQ(wintest::wait_exit(later), 0u);

    // The record reads "record=" + folder + "|" + program + "|" + each argument, with '|' between
    // fields.
    auto record = first_out.next();
    ASSERT_TRUE(record.has_value());
    auto peer = wintest::sibling_program("morvex_win_handover_peer.exe");
    std::string expected = "record=" + platform::win32::narrow(dir.path().wstring()) + "|" +
                           platform::win32::narrow(peer.wstring()) + "|later|" + name +
                           "|--workspace|D:\\ws|morvex://open?x=1";
    // The folder may come back in another spelling of the same path (case, short names).
    auto bar = record->find('|');
    // substr(7, ...) skips the seven characters of "record=". The folder is compared as a file
    // system object, not as text.
    ASSERT_NE(bar, std::string::npos);
    EXPECT_TRUE(std::filesystem::equivalent(
        std::filesystem::path(platform::win32::widen(record->substr(7, bar - 7))), dir.path()))
        << *record;
    // Everything from the first '|' on (program and arguments) has to match exactly.
    EXPECT_EQ(record->substr(bar), expected.substr(expected.find('|'))) << *record;

    // The running instance ends after its first record, and with it the lock.
    EXPECT_EQ(wintest::wait_exit(first), 0u);
    // Once the first peer has exited with 0, its lock is gone. A new later start finds no running
    // instance, prints "first" and exits with 4.
    auto again = start_peer({"later", name});
    LineSource again_out(again);
    EXPECT_EQ(again_out.next(), "first");
    EXPECT_EQ(wintest::wait_exit(again), 4u);
}

TEST(WinHandover, LockWithoutWindowLeavesTheLaterStartOnItsOwn) {
    auto name = unique_name();
    // The test holds the "-sim" lock itself but creates no window. already_existed() being false
    // shows that no other process used the name.
    auto lock = platform::win32::NamedMutex::create(platform::win32::widen(name + "-sim"));
    ASSERT_TRUE(std::holds_alternative<platform::win32::NamedMutex>(lock));
    EXPECT_FALSE(std::get<platform::win32::NamedMutex>(lock).already_existed());
    auto later = start_peer({"later", name});
    LineSource out(later);
    // The later start finds the lock taken but no window to send to, and reports this with
    // "no-window" and exit code 6.
    EXPECT_EQ(out.next(), "no-window");
    EXPECT_EQ(wintest::wait_exit(later), 6u);
}

// A peer killed from outside exits with 1. A second serve under the same name must still print
// "ready", so neither the lock nor the window outlives a killed process.
TEST(WinHandover, TerminatedInstanceLeavesNothingBehind) {
    auto name = unique_name();
    {
        auto first = start_peer({"serve", name});
        LineSource out(first);
        ASSERT_EQ(out.next(), "ready");
        EXPECT_FALSE(first.terminate().has_value());
        EXPECT_EQ(wintest::wait_exit(first), 1u);
    }
    auto second = start_peer({"serve", name});
    LineSource out(second);
    EXPECT_EQ(out.next(), "ready");
    EXPECT_FALSE(second.terminate().has_value());
    EXPECT_EQ(wintest::wait_exit(second), 1u);
}

// The handler sleeps 200 ms before it records the data. handled is already true when send_copydata
// returns, which shows that the sender waits for the handler.
TEST(WinHandover, HandlerRunsBeforeTheSenderGoesOn) {
    auto name = platform::win32::widen(unique_name());
    std::atomic<bool> handled{false};
    std::vector<std::uint8_t> seen;
    auto window = platform::win32::HandoverWindow::create(
        name + L"-sic", name + L"-siw", [&](std::uintptr_t, std::span<const std::uint8_t> data) {
            Sleep(200);
            seen.assign(data.begin(), data.end());
            handled = true;
            return true;
        });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::win32::HandoverWindow>>(window));
    // The zero byte and the byte after it check that the payload arrives whole and is not cut at
    // the first zero.
    std::vector<std::uint8_t> data = {'a', '|', 'b', 0, 'z'};
    auto sent = platform::win32::send_copydata(name + L"-sic", name + L"-siw",
                                               platform::win32::HANDOVER_COPYDATA_TAG, data);
    EXPECT_TRUE(sent.delivered);
    EXPECT_EQ(sent.answer, 1);
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(seen, data);

    // The window is hidden from the user: no activation, no taskbar button, no input.
    HWND hwnd = static_cast<HWND>(
        std::get<std::unique_ptr<platform::win32::HandoverWindow>>(window)->native_handle());
    // The extended style must contain every one of the four bits, and the plain style both
    // WS_POPUP and WS_VISIBLE.
    LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    for (LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_EX_NOACTIVATE, WS_EX_LAYERED,
                                                        WS_EX_TOOLWINDOW, WS_EX_TRANSPARENT})
        EXPECT_EQ(ex & bit, bit);
    EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));

    // Putting a string into the variant destroys the unique_ptr it held. After that, a send to the
    // same names finds no window.
    window = std::string();  // destroys the window
    auto gone = platform::win32::send_copydata(name + L"-sic", name + L"-siw",
                                               platform::win32::HANDOVER_COPYDATA_TAG, data);
    EXPECT_FALSE(gone.delivered);
}

}  // namespace
}  // namespace morvex
