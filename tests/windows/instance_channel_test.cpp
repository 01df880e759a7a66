// The platform's instance lock and hand-over channel on Windows, against a peer process that
// speaks the same names: the mutex "<id>-sim" and the window "<id>-sic"/"<id>-siw".
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace morvex {
namespace {

using namespace std::chrono_literals;

// The process id plus a counter keeps names apart between test processes running at once and
// between tests in one process. For example, the first call in process 1234 gives
// com.morvex.channel-1234-0.
std::string unique_id() {
    static std::atomic<int> counter{0};
    return "com.morvex.channel-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

platform::ChildProcess start_peer(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = wintest::sibling_program("morvex_win_handover_peer.exe");
    o.args = std::move(args);
    auto r = platform::ChildProcess::spawn(o);
    // No test can go on without its peer, so a failed spawn aborts the whole test program.
    if (!std::holds_alternative<platform::ChildProcess>(r)) std::abort();
    return std::move(std::get<platform::ChildProcess>(r));
}

// The first line of the peer's output (its streams are never read to their end, see the
// hand-over tests).
std::string first_line(platform::ChildProcess& child) {
    // Reads one byte at a time so that nothing after the first newline is consumed. If the stream
    // ends first, the text read so far is returned, and a trailing CR from CR LF output is
    // dropped.
    auto out = child.take_stdout();
    std::string text;
    char c;
    while (out->read(&c, 1) == 1 && c != '\n') text.push_back(c);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

platform::InstanceLock open_lock(const std::string& id) {
    // Each std::get throws if its step returned an error, and that throw fails the test. The lock
    // file name, <id>-sim, is the one the peer's mutex uses.
    auto dir = std::get<std::filesystem::path>(platform::instance_dir(id));
    auto opened = platform::InstanceLock::open(dir / (id + "-sim"));
    return std::move(std::get<platform::InstanceLock>(opened));
}

TEST(WinInstanceChannel, LockIsHeldByOneProcessAtATime) {
    auto id = unique_id();
    auto peer = start_peer({"serve", id});
    ASSERT_EQ(first_line(peer), "ready");
    auto lock = open_lock(id);
    // While the peer holds the lock, try_acquire reports false and the lock stays unheld.
    EXPECT_EQ(std::get<bool>(lock.try_acquire()), false);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(peer.terminate(), std::nullopt);
    EXPECT_EQ(wintest::wait_exit(peer), 1u);
    // The holder's end frees the name for the next start.
    EXPECT_EQ(std::get<bool>(lock.try_acquire()), true);
    EXPECT_TRUE(lock.held());
    auto other = start_peer({"serve", id});
    // Now this process holds the lock, so the new peer stops with exit code 3.
    EXPECT_EQ(first_line(other), "lock taken");
    EXPECT_EQ(wintest::wait_exit(other), 3u);
    lock.release();
    auto third = start_peer({"serve", id});
    EXPECT_EQ(first_line(third), "ready");
    EXPECT_EQ(third.terminate(), std::nullopt);
    wintest::wait_exit(third);
}

TEST(WinInstanceChannel, RecordReachesTheRunningInstancesWindow) {
    auto id = unique_id();
    auto dir = std::get<std::filesystem::path>(platform::instance_dir(id));
    // The record has the same shape a later start sends: folder, '|', arguments, then a closing
    // NUL.
    std::vector<std::uint8_t> data = {'C', ':', '\\', 'w', '|', 'a', 'p', 'p', 0};
    auto nobody =
        platform::send_handover(dir / (id + "-siw"), platform::INSTANCE_HANDOVER_TAG, data, 5s);
    // No process serves this id yet, so there is no window and the send reports NoListener.
    EXPECT_EQ(nobody.outcome, platform::HandoverOutcome::NoListener);

    auto peer = start_peer({"serve", id});
    ASSERT_EQ(first_line(peer), "ready");
    auto sent =
        platform::send_handover(dir / (id + "-siw"), platform::INSTANCE_HANDOVER_TAG, data, 30s);
    EXPECT_EQ(sent.outcome, platform::HandoverOutcome::Answered) << sent.error;
    EXPECT_EQ(wintest::wait_exit(peer), 0u);  // it ends after its first record
}

TEST(WinInstanceChannel, ListenerHandsTheLaterStartsRecordToServe) {
    auto id = unique_id();
    auto lock = open_lock(id);
    ASSERT_EQ(std::get<bool>(lock.try_acquire()), true);
    auto dir = std::get<std::filesystem::path>(platform::instance_dir(id));
    auto listening = platform::HandoverListener::listen(dir / (id + "-siw"));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::HandoverListener>>(listening));
    auto listener = std::move(std::get<std::unique_ptr<platform::HandoverListener>>(listening));

    std::mutex mutex;
    std::vector<platform::HandoverRecord> got;
    // serve blocks on its own thread until stop is called. The handler fills got under the mutex
    // because the main thread reads got.
    std::thread server([&] {
        listener->serve([&](platform::HandoverRecord r, platform::HandoverReply reply) {
            std::lock_guard guard(mutex);
            got.push_back(std::move(r));
            reply.answer();
        });
    });
    auto later = start_peer({"later", id, "--workspace", "D:\\ws"});
    // The peer prints the answer send_copydata reported back; reply.answer() makes it 1.
    EXPECT_EQ(first_line(later), "answer=1");
    EXPECT_EQ(wintest::wait_exit(later), 0u);
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tag, platform::INSTANCE_HANDOVER_TAG);
        std::string text(got[0].data.begin(), got[0].data.end());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\0');
        // The record starts with the peer's folder and program path, so only the tail is checked:
        // each argument after '|', then the NUL.
        EXPECT_TRUE(text.ends_with(std::string("|later|") + id + "|--workspace|D:\\ws" + '\0'))
            << text;
    }
    // stop lets serve return, so join does not hang. The window must be gone once the listener is
    // reset.
    listener->stop();
    server.join();
    listener.reset();
    // The window is gone with the listener.
    std::vector<std::uint8_t> data = {'x', 0};
    EXPECT_EQ(
        platform::send_handover(dir / (id + "-siw"), platform::INSTANCE_HANDOVER_TAG, data, 5s)
            .outcome,
        platform::HandoverOutcome::NoListener);
}

TEST(WinInstanceChannel, LaterStartAndInstanceAgreeWhenTheLimitPasses) {
    auto id = unique_id();
    auto lock = open_lock(id);
    ASSERT_EQ(std::get<bool>(lock.try_acquire()), true);
    auto dir = std::get<std::filesystem::path>(platform::instance_dir(id));
    const auto path = dir / (id + "-siw");
    auto listening = platform::HandoverListener::listen(path);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::HandoverListener>>(listening));
    auto listener = std::move(std::get<std::unique_ptr<platform::HandoverListener>>(listening));
    // Each record is the letter plus a NUL, two bytes in all. That is why the expected strings
    // below are built with a length of 2.
    auto record = [](char c) { return std::vector<std::uint8_t>{std::uint8_t(c), 0}; };

    // Not served yet, as in an instance that is busy or suspended: the window holds the record
    // past the later start's limit, and the later start withdraws it.
    auto gave_up = platform::send_handover(path, platform::INSTANCE_HANDOVER_TAG, record('g'), 1s);
    // Nothing serves the window yet, so after one second the sender reports TimedOut and withdraws
    // the record.
    EXPECT_EQ(gave_up.outcome, platform::HandoverOutcome::TimedOut) << gave_up.error;

    std::mutex mutex;
    std::vector<std::string> got;
    std::vector<platform::HandoverReply> held;
    bool hold = true;
    std::thread server([&] {
        listener->serve([&](platform::HandoverRecord r, platform::HandoverReply reply) {
            std::lock_guard guard(mutex);
            got.emplace_back(r.data.begin(), r.data.end());
            // Holding the reply delays the answer past the sender's limit. The record was taken in
            // time, so the sender still counts it as answered.
            if (hold)
                held.push_back(std::move(reply));
            else
                reply.answer();
        });
    });
    // Taken before the limit passed, handled after: taken all the same.
    auto slow = platform::send_handover(path, platform::INSTANCE_HANDOVER_TAG, record('s'), 1s);
    EXPECT_EQ(slow.outcome, platform::HandoverOutcome::Answered) << slow.error;
    {
        std::lock_guard guard(mutex);
        hold = false;
        // The held replies are answered and the flag cleared under the mutex, so the handler
        // answers every later record at once.
        for (auto& reply : held) reply.answer();
        held.clear();
    }
    auto last = platform::send_handover(path, platform::INSTANCE_HANDOVER_TAG, record('l'), 30s);
    EXPECT_EQ(last.outcome, platform::HandoverOutcome::Answered) << last.error;
    {
        std::lock_guard guard(mutex);
        // The withdrawn record reached serve's handler never.
        EXPECT_EQ(got, (std::vector<std::string>{std::string("s", 2), std::string("l", 2)}));
    }
    listener->stop();
    server.join();
}

}  // namespace
}  // namespace morvex
