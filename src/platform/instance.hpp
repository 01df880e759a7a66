// One instance per user: the instance lock and the hand-over channel between a later start and
// the running instance.
//
// Wire form of one hand-over, in the host's byte order: tag (64 bits), byte count (32 bits),
// then exactly that many bytes. The running instance answers with the single byte 1 once it
// has handled the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvex::platform {

inline constexpr std::uint64_t INSTANCE_HANDOVER_TAG = 1542;
// Fixed part of a record on the wire: the tag and the byte count.
inline constexpr std::size_t kHandoverHeaderBytes = 12;

// Largest record data a later start sends and the running instance reads: room for every
// argument any start of the program can be given, its working folder and the separators. A
// longer record is refused unsent, and unread.
std::size_t max_handover_bytes();

// The folder that holds the lock and the channel: $XDG_RUNTIME_DIR when it is private to this
// user, otherwise a private folder of our own under /tmp. An error text when no usable folder
// exists.
std::variant<std::filesystem::path, std::string> instance_dir();
// The same decision with its inputs given: `runtime` stands for $XDG_RUNTIME_DIR, `temp_base`
// for /tmp. Either folder is used only when it is a real folder (not a link) owned by this user
// with mode 0700. The private folder is "<temp_base>/morvex-<uid>", created when missing.
std::variant<std::filesystem::path, std::string> instance_dir(
    const std::optional<std::filesystem::path>& runtime, const std::filesystem::path& temp_base);

// An advisory lock on a file (flock), held until released or until the process ends, so a
// killed instance leaves nothing that blocks the next start.
class InstanceLock {
  public:
    // Opens the lock file, creating it (mode 0600) when missing. An error text on failure.
    static std::variant<InstanceLock, std::string> open(const std::filesystem::path& path);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock without waiting: true when taken (or already held by this object), false
    // when another process holds it; an error text when the query fails.
    std::variant<bool, std::string> try_acquire();
    bool held() const { return held_; }
    // Gives the lock up and closes the file. The file itself stays: removing it would let two
    // processes lock two different files of the same name.
    void release();

  private:
#ifdef _WIN32
    // A named mutex; it exists while any process holds a handle to it.
    explicit InstanceLock(std::wstring name) : name_(std::move(name)) {}
    std::wstring name_;
    void* mutex_ = nullptr;
#else
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
#endif
    bool held_ = false;
};

// The later start's side of one hand-over.
enum class HandoverOutcome {
    Answered,    // the running instance handled the record and answered
    NoListener,  // nothing listens at the channel (no socket, or the connection was refused)
    Closed,      // connected, but the channel ended before the answer came
    TimedOut,    // connected, but no answer within the limit
    Refused,     // not sent: the channel belongs to another user, or the record is too long
};

struct HandoverAttempt {
    HandoverOutcome outcome;
    std::string error;  // what went wrong, for every outcome but Answered
};

// Connects to the channel at `socket_path`, makes sure the listener is a process of this user,
// sends one record and waits up to `answer_limit` for the answer.
HandoverAttempt send_handover(const std::filesystem::path& socket_path, std::uint64_t tag,
                              std::span<const std::uint8_t> data,
                              std::chrono::milliseconds answer_limit);

// One record as the running instance received it.
struct HandoverRecord {
    std::uint64_t tag = 0;
    std::vector<std::uint8_t> data;
};

// The running instance's word to a later start that its record has been handled. Whoever
// holds it answers once, from any thread; one dropped unanswered answers as it goes.
class HandoverReply {
  public:
    HandoverReply() = default;
    explicit HandoverReply(std::function<void()> send) : send_(std::move(send)) {}
    HandoverReply(HandoverReply&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
    HandoverReply& operator=(HandoverReply&& other) noexcept {
        if (this != &other) {
            answer();
            send_ = std::exchange(other.send_, nullptr);
        }
        return *this;
    }
    HandoverReply(const HandoverReply&) = delete;
    HandoverReply& operator=(const HandoverReply&) = delete;
    ~HandoverReply() { answer(); }

    void answer() {
        if (auto send = std::exchange(send_, nullptr)) send();
    }

  private:
    std::function<void()> send_;
};

// How long the running instance waits for a whole record after a peer connects.
inline constexpr std::chrono::milliseconds kRecordLimit{3000};

// The running instance's side: a listening socket that only peers of the same user may use.
class HandoverListener {
  public:
    // Listens at `socket_path`, replacing whatever socket file is there (call it only while
    // holding the instance lock, so the file left there can only be a stale one). The socket
    // file is made owner-only.
    static std::variant<std::unique_ptr<HandoverListener>, std::string> listen(
        const std::filesystem::path& socket_path);
    HandoverListener(const HandoverListener&) = delete;
    HandoverListener& operator=(const HandoverListener&) = delete;
    // Closes the socket and removes its file.
    ~HandoverListener();

    // Serves the channel until `stop` is called, reading from every connected peer at once so
    // that no peer delays another. Peers of another user are closed unanswered, as are
    // records that are cut short, longer than max_handover_bytes(), or not whole within
    // `read_limit`. Calls `handle` on this thread for each record read, in the order they
    // complete; it must not block. The peer gets its answer 1 when the reply is answered.
    void serve(const std::function<void(HandoverRecord, HandoverReply)>& handle,
               std::chrono::milliseconds read_limit = kRecordLimit);
    // Makes `serve` return soon; callable from any thread, more than once. Records handed out
    // and not yet answered are answered as `serve` returns: the running instance is going
    // away, and the later starts that sent them end as when a record is dropped.
    void stop();

    const std::filesystem::path& path() const { return path_; }

  private:
#ifdef _WIN32
    // A hidden window on a thread of its own that takes WM_COPYDATA records.
    struct Win32State;
    explicit HandoverListener(std::filesystem::path path);
    std::shared_ptr<Win32State> win32_;
#else
    // What answered replies and `stop` tell the serving loop; shared with the replies, which
    // may outlive the listener.
    struct Wake;
    HandoverListener(int fd, int wake_read, std::shared_ptr<Wake> wake, std::filesystem::path path);
    int fd_;
    int wake_read_;
    std::shared_ptr<Wake> wake_;
#endif
    std::filesystem::path path_;
};

}  // namespace morvex::platform
