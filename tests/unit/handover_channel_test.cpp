// The hand-over channel between a later start and the running instance, on real sockets: the
// listener serves on a thread of this process, later starts are send_handover or raw peers
// that stop where a real one could be stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.hpp"
#include "support/handover_peer.hpp"
#include "support/temp_dir.hpp"

using namespace morvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

class Channel : public ::testing::Test {
  protected:
    void TearDown() override {
        if (listener_) listener_->stop();
        if (server_.joinable()) server_.join();
        listener_.reset();
    }

    // Listens at path_ and serves on a thread; each record is handled (its text kept) and
    // answered at once.
    void serve(std::chrono::milliseconds read_limit = platform::kRecordLimit) {
        fs::create_directories(path_.parent_path());
        auto listening = platform::HandoverListener::listen(path_);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::HandoverListener>>(listening))
            << std::get<std::string>(listening);
        listener_ = std::move(std::get<std::unique_ptr<platform::HandoverListener>>(listening));
        server_ = std::thread([this, read_limit] {
            listener_->serve(
                [this](platform::HandoverRecord record, platform::HandoverReply reply) {
                    std::lock_guard lock(mutex_);
                    handled_.emplace_back(record.data.begin(), record.data.end());
                    reply.answer();
                },
                read_limit);
        });
    }
    std::vector<std::string> handled() {
        std::lock_guard lock(mutex_);
        return handled_;
    }
    platform::HandoverAttempt hand_over(std::string_view text) {
        return platform::send_handover(path_, platform::INSTANCE_HANDOVER_TAG, bytes(text), 30s);
    }

    // A peer that sends a whole record and goes no further by itself.
    int raw_peer(std::string_view text) {
        int fd = test::connect_channel(path_);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(test::send_record(fd, text));
        return fd;
    }

    test::TempDir tmp_;
    const fs::path base_ = tmp_.path();
    fs::path path_ = base_ / "app-siw";
    std::unique_ptr<platform::HandoverListener> listener_;
    std::thread server_;
    std::mutex mutex_;
    std::vector<std::string> handled_;
};

TEST_F(Channel, RecordIsActedOnOnlyOnceItsLaterStartConfirmsIt) {
    serve();
    // A later start that gives up once the record is whole: it closes instead of confirming.
    int withdrawn = raw_peer("withdrawn");
    EXPECT_EQ(test::next_byte(withdrawn), platform::kHandoverAccepted);
    ::close(withdrawn);

    int confirmed = raw_peer("confirmed");
    EXPECT_EQ(test::next_byte(confirmed), platform::kHandoverAccepted);
    EXPECT_TRUE(handled().empty());  // not before the confirmation
    ASSERT_EQ(::send(confirmed, &platform::kHandoverConfirmed, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(test::next_byte(confirmed), platform::kHandoverDone);
    ::close(confirmed);

    auto last = hand_over("last");
    EXPECT_EQ(last.outcome, platform::HandoverOutcome::Answered) << last.error;
    EXPECT_EQ(handled(), (std::vector<std::string>{"confirmed", "last"}));
}

TEST_F(Channel, ConfirmationAfterTheInstanceHasGivenUpIsRefused) {
    serve(100ms);
    int late = raw_peer("late");
    EXPECT_EQ(test::next_byte(late), platform::kHandoverAccepted);
    // Far beyond the instance's wait for the confirmation.
    std::this_thread::sleep_for(2s);
    const bool taken = ::send(late, &platform::kHandoverConfirmed, 1, MSG_NOSIGNAL) == 1;
    const int err = errno;
    ::close(late);
    EXPECT_FALSE(taken) << "a confirmation 2 s late was taken";
    if (!taken) {
        EXPECT_EQ(err, EPIPE);
    }
    // Whichever way it went, both sides agree.
    auto last = hand_over("last");
    EXPECT_EQ(last.outcome, platform::HandoverOutcome::Answered) << last.error;
    EXPECT_EQ(handled(), taken ? (std::vector<std::string>{"late", "last"})
                               : (std::vector<std::string>{"last"}));
}

TEST_F(Channel, InstanceOfAnEarlierBuildThatAnswersOnceHandledTakesTheStart) {
    // It read the record, acted on it, then answered 1 and closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const std::string text = "a|b";
    std::size_t got = 0;
    std::thread earlier([&] {
        int conn = ::accept(fd, nullptr, nullptr);
        std::uint8_t chunk[256];
        while (got < platform::kHandoverHeaderBytes + text.size()) {
            ssize_t n = ::recv(conn, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const std::uint8_t one = 1;
        ::send(conn, &one, 1, MSG_NOSIGNAL);
        ::close(conn);
    });
    auto attempt = hand_over(text);
    earlier.join();
    ::close(fd);
    EXPECT_EQ(attempt.outcome, platform::HandoverOutcome::Answered) << attempt.error;
    EXPECT_EQ(got, platform::kHandoverHeaderBytes + text.size());
}

TEST_F(Channel, FolderDeeperThanASocketAddressHoldsTheChannel) {
    path_ = base_ / std::string(150, 'd') / "app-siw";
    ASSERT_GT(path_.native().size(), sizeof(sockaddr_un{}.sun_path));
    serve();
    EXPECT_TRUE(fs::exists(path_));
    auto attempt = hand_over("/w|app|deep");
    EXPECT_EQ(attempt.outcome, platform::HandoverOutcome::Answered) << attempt.error;
    EXPECT_EQ(handled(), (std::vector<std::string>{"/w|app|deep"}));
}

}  // namespace
