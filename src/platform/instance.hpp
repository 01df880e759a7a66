// One instance per user: the instance lock and the hand-over channel between a later start and
// the running instance.
//
// Wire form of one hand-over, in the host's byte order: tag (64 bits), byte count (32 bits),
// then exactly that many bytes. Then one byte each way, so that both sides agree on whether
// the start was taken: the running instance answers kHandoverAccepted once the record is
// whole; the later start, if it still waits, answers kHandoverConfirmed, and only that makes
// the record the running instance's to act on; the running instance answers kHandoverDone
// once it has handled it. A later start that gives up before it confirms closes the channel,
// and the record is dropped.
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

// The bytes after the record (see the top). Accepted differs from done, so that a later start
// and a running instance of an earlier build, which knew only the answer 1 once handled,
// still agree with these: an earlier instance's answer reads as done, and an earlier later
// start takes accepted for no answer and never confirms.
inline constexpr std::uint8_t kHandoverAccepted = 2;
inline constexpr std::uint8_t kHandoverConfirmed = 1;
inline constexpr std::uint8_t kHandoverDone = 1;

// The folder that holds the lock and the channel of the application whose own folders are
// named `app_folder`: $XDG_RUNTIME_DIR when it is private to this user, otherwise "instance" in
// the application's folder in the user's state folder, which no other user can make first. An
// error text when neither is usable: a start then cannot tell whether another one runs.
std::variant<std::filesystem::path, std::string> instance_dir(const std::string& app_folder);
// The same decision with its inputs given: `runtime` stands for $XDG_RUNTIME_DIR, `state` for
// the user's state folder ($XDG_STATE_HOME, default ~/.local/state; nothing when neither is an
// absolute path). The runtime folder, and "<state>/<app_folder>/instance" (created when
// missing, like the folders above it), are used only when they are real folders (not links)
// owned by this user with mode 0700; "<state>/<app_folder>" must be a real folder of this user.
std::variant<std::filesystem::path, std::string> instance_dir(
    const std::optional<std::filesystem::path>& runtime,
    const std::optional<std::filesystem::path>& state, const std::string& app_folder);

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
    Answered,    // the running instance took the record
    NoListener,  // nothing listens at the channel (no socket, or the connection was refused)
    Closed,      // connected, but the running instance ended the hand-over without taking it
    TimedOut,    // connected, but not taken within the limit: withdrawn
    Refused,     // not sent: the channel belongs to another user, or the record is too long
};

struct HandoverAttempt {
    HandoverOutcome outcome;
    std::string error;  // what went wrong, for every outcome but Answered
};

// Connects to the channel at `socket_path`, makes sure the listener is a process of this user
// and hands one record over, all within `limit`, however long the record. Taken records are
// Answered, once the running instance has handled them or at the end of `limit`; every other
// outcome means the running instance will never act on the record.
HandoverAttempt send_handover(const std::filesystem::path& socket_path, std::uint64_t tag,
                              std::span<const std::uint8_t> data, std::chrono::milliseconds limit);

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

// How long the running instance waits for a whole record after a peer connects, and for the
// later start's confirmation after it has answered that the record is whole.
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
    // `read_limit`, and records whose later start does not confirm them within `read_limit`
    // after it was told that they are whole. Calls `handle` on this thread for each confirmed
    // record, in the order they are confirmed; it must not block. The peer gets its answer
    // kHandoverDone when the reply is answered.
    void serve(const std::function<void(HandoverRecord, HandoverReply)>& handle,
               std::chrono::milliseconds read_limit = kRecordLimit);
    // Makes `serve` return soon; callable from any thread, more than once. Records handed out
    // and not yet answered, and records confirmed but not yet handed out, are answered as
    // `serve` returns: the running instance is going away, and the later starts that sent them
    // end as when a record is dropped. Unconfirmed ones are dropped.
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
