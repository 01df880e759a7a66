#include "platform/instance.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/error.hpp"
#include "platform/folders.hpp"

namespace morvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const std::string& what, int code) {
    return what + ": " + os_error_text(code);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A socket address for the channel at a path. A path longer than a socket address holds is
// reached through a descriptor of its folder ("/proc/self/fd/N/<name>"), held open while the
// address is in use: so the channel fits in any folder, however deep.
struct SocketAddress {
    sockaddr_un addr{};
    int dir_fd = -1;

    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    ~SocketAddress() { close_fd(dir_fd); }

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Fills `out` for `path`; an error text when the path cannot be reached.
std::optional<std::string> socket_address(const std::filesystem::path& path, SocketAddress& out) {
    out.addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty()) return std::string("the channel path is empty");
    std::string direct = text;
    if (direct.size() >= sizeof(out.addr.sun_path)) {
        out.dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out.dir_fd < 0) return describe("cannot open the folder of " + text, errno);
        direct = "/proc/self/fd/" + std::to_string(out.dir_fd) + "/" + path.filename().native();
        if (direct.size() >= sizeof(out.addr.sun_path))
            return "the channel name is too long: " + path.filename().string();
    }
    std::memcpy(out.addr.sun_path, direct.data(), direct.size());
    return std::nullopt;
}

int remaining_ms(Clock::time_point deadline) {
    // Rounded up, so that a wait never ends just before its deadline and spins.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(left.count());
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` or the deadline has passed.
Wait wait_for(int fd, short events, Clock::time_point deadline, int& error) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready > 0) return Wait::Ready;
        if (ready == 0) return Wait::TimedOut;
        if (errno != EINTR) {
            error = errno;
            return Wait::Failed;
        }
    }
}

// Sends all of `data` on the non-blocking `fd` before the deadline.
Wait send_all(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline, int& error) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return Wait::Failed;
        }
        if (Wait w = wait_for(fd, POLLOUT, deadline, error); w != Wait::Ready) return w;
    }
    return Wait::Ready;
}

// Reads one byte from the non-blocking `fd` before the deadline; `got` is false at the end of
// the stream.
Wait receive_byte(int fd, Clock::time_point deadline, std::uint8_t& byte, bool& got, int& error) {
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n >= 0) {
            got = n == 1;
            return Wait::Ready;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return Wait::Failed;
        }
        if (Wait w = wait_for(fd, POLLIN, deadline, error); w != Wait::Ready) return w;
    }
}

}  // namespace

// --- Folder ----------------------------------------------------------------------------------

namespace {

// Why `dir` is not a folder of this user's own, or nothing when it is a real folder (never a
// link) that belongs to this user; then `st` holds what it is.
std::optional<std::string> not_own_folder(const std::filesystem::path& dir, uid_t uid,
                                          struct stat& st) {
    if (::lstat(dir.c_str(), &st) != 0) return describe("cannot inspect " + dir.string(), errno);
    if (S_ISLNK(st.st_mode)) return "the path " + dir.string() + " is a link, not a folder";
    if (!S_ISDIR(st.st_mode)) return "the path " + dir.string() + " is not a folder";
    if (st.st_uid != uid)
        return "the folder " + dir.string() + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
    return std::nullopt;
}

// Why `dir` may not hold the lock and the channel, or nothing when it is a folder of this
// user's own that only this user can use.
std::optional<std::string> not_private(const std::filesystem::path& dir, uid_t uid) {
    struct stat st {};
    if (auto problem = not_own_folder(dir, uid, st)) return problem;
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the folder " + dir.string() + " is not private (mode " + mode + ")";
    }
    return std::nullopt;
}

// Makes `dir` when it is missing, owner-only whatever the umask. False with `error` set when
// it could not be made.
bool make_folder(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; a folder we just made is ours to set.
        ::chmod(dir.c_str(), 0700);
        return true;
    }
    if (errno == EEXIST) return true;
    error = describe("cannot create the folder " + dir.string(), errno);
    return false;
}

}  // namespace

std::variant<std::filesystem::path, std::string> instance_dir(const std::string& app_folder) {
    return instance_dir(runtime_dir(), local_data_dir(), app_folder);
}

std::variant<std::filesystem::path, std::string> instance_dir(
    const std::optional<std::filesystem::path>& runtime,
    const std::optional<std::filesystem::path>& state, const std::string& app_folder) {
    const uid_t uid = ::geteuid();
    // A runtime folder that others can reach would let them take the channel's name.
    if (runtime && runtime->is_absolute() && !not_private(*runtime, uid)) return *runtime;
    // Otherwise a folder in the user's own state folder, where no other user can make a folder
    // or a link first: one in a folder that all share (/tmp) could be taken by anyone.
    if (!state || !state->is_absolute())
        return std::string(
            "XDG_RUNTIME_DIR is not a private folder of this user, and neither XDG_STATE_HOME "
            "nor HOME is an absolute path");
    std::string error;
    std::filesystem::path at;
    // The state folder and those above it, as the user's settings name them.
    for (const auto& part : *state) {
        at /= part;
        if (!make_folder(at, error)) return error;
    }
    const std::filesystem::path app = *state / app_folder;
    if (!make_folder(app, error)) return error;
    struct stat st {};
    if (auto problem = not_own_folder(app, uid, st)) return *problem;
    const std::filesystem::path dir = app / "instance";
    if (!make_folder(dir, error)) return error;
    if (auto problem = not_private(dir, uid)) return *problem;
    return dir;
}

// --- InstanceLock ----------------------------------------------------------------------------

std::variant<InstanceLock, std::string> InstanceLock::open(const std::filesystem::path& path) {
    // Close-on-exec: a child that inherited the descriptor would hold the lock after we end.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return describe("cannot open the instance lock " + path.string(), errno);
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), held_(other.held_) {
    other.fd_ = -1;
    other.held_ = false;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        held_ = other.held_;
        other.fd_ = -1;
        other.held_ = false;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

std::variant<bool, std::string> InstanceLock::try_acquire() {
    if (held_) return true;
    if (fd_ < 0) return std::string("the instance lock is closed");
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return describe("cannot take the instance lock", errno);
    }
}

void InstanceLock::release() {
    if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
    held_ = false;
    close_fd(fd_);
}

// --- Record size -----------------------------------------------------------------------------

std::size_t max_handover_bytes() {
    // A later start may run with a larger stack limit than ours, and its arguments may use a
    // quarter of it; the kernel never lets them exceed 6 MiB (arguments and environment
    // together). Our own limit covers a kernel without that bound.
    constexpr std::size_t kMostArgumentBytes = std::size_t{6} << 20;
    constexpr std::size_t kOwnLimitBound = std::size_t{1} << 30;
    std::size_t room = kMostArgumentBytes;
    if (long own = ::sysconf(_SC_ARG_MAX); own > 0)
        room = std::max(room, std::min(static_cast<std::size_t>(own), kOwnLimitBound));
    // The working folder, the "|" after it and the closing NUL.
    return room + PATH_MAX + 2;
}

// --- Later start -----------------------------------------------------------------------------

HandoverAttempt send_handover(const std::filesystem::path& socket_path, std::uint64_t tag,
                              std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
    // One deadline for everything up to the confirmation, however long the record.
    const auto deadline = Clock::now() + limit;
    const std::string not_taken = "the running instance did not take the hand-over in time";
    if (limit.count() <= 0) return {HandoverOutcome::TimedOut, not_taken};
    if (data.size() > max_handover_bytes())
        return {HandoverOutcome::Refused,
                "the hand-over record is too long (" + std::to_string(data.size()) + " bytes)"};
    SocketAddress address;
    if (auto problem = socket_address(socket_path, address))
        return {HandoverOutcome::NoListener, *problem};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {HandoverOutcome::NoListener, describe("cannot create a socket", errno)};
    // Closing it, on every way out before the confirmation, withdraws the record.
    struct FdGuard {
        int& fd;
        ~FdGuard() { close_fd(fd); }
    } guard{fd};

    // A listener that has stopped accepting would otherwise keep connect() waiting for room in
    // its backlog forever.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    int rc;
    do {
        rc = ::connect(fd, address.get(), sizeof(address.addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        if (err == EAGAIN || err == EINPROGRESS)
            return {HandoverOutcome::TimedOut, "the running instance does not accept hand-overs"};
        return {HandoverOutcome::NoListener,
                describe("cannot connect to " + socket_path.string(), err)};
    }

    // Our working folder and arguments go only to a process of our own user.
    ucred cred{};
    socklen_t cred_len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
        return {HandoverOutcome::Refused,
                describe("cannot tell who listens at " + socket_path.string(), errno)};
    if (cred.uid != ::geteuid())
        return {HandoverOutcome::Refused, "the channel " + socket_path.string() +
                                              " belongs to another user (uid " +
                                              std::to_string(cred.uid) + ")"};

    // From here on every wait has the deadline, not each call.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::uint8_t header[kHandoverHeaderBytes];
    const auto count = static_cast<std::uint32_t>(data.size());
    std::memcpy(header, &tag, sizeof(tag));
    std::memcpy(header + sizeof(tag), &count, sizeof(count));
    int err = 0;
    Wait sent = send_all(fd, header, deadline, err);
    if (sent == Wait::Ready) sent = send_all(fd, data, deadline, err);
    if (sent == Wait::TimedOut) return {HandoverOutcome::TimedOut, not_taken};
    if (sent == Wait::Failed)
        return {HandoverOutcome::Closed, describe("cannot send the hand-over", err)};

    std::uint8_t answer = 0;
    bool got = false;
    Wait answered = receive_byte(fd, deadline, answer, got, err);
    if (answered == Wait::TimedOut) return {HandoverOutcome::TimedOut, not_taken};
    if (answered == Wait::Failed)
        return {HandoverOutcome::Closed, describe("cannot read the answer", err)};
    if (!got)
        return {HandoverOutcome::Closed, "the running instance closed the channel unanswered"};
    if (answer == kHandoverDone) return {HandoverOutcome::Answered, {}};
    if (answer != kHandoverAccepted)
        return {HandoverOutcome::Closed,
                "unexpected answer " + std::to_string(answer) + " from the running instance"};

    // The running instance has the whole record and waits for our word. Once this byte is in
    // its socket the start is taken; a running instance that has given the record up no longer
    // takes any byte (it shut its reading side), and the send fails.
    ssize_t n;
    do {
        n = ::send(fd, &kHandoverConfirmed, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return {HandoverOutcome::Closed,
                describe("the running instance gave the hand-over up", n < 0 ? errno : EAGAIN)};

    // Taken: wait, within the same deadline, until the running instance has handled it.
    receive_byte(fd, deadline, answer, got, err);
    return {HandoverOutcome::Answered, {}};
}

// --- Running instance ------------------------------------------------------------------------

struct HandoverListener::Wake {
    std::mutex mutex;
    int write_fd = -1;  // -1 once the listener is gone
    bool stopping = false;
    std::vector<std::uint64_t> answered;  // connections whose reply has been answered

    // Called with `mutex` held. A full pipe already says the same.
    void ring() {
        const char byte = 1;
        if (write_fd < 0) return;
        [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
    }
};

std::variant<std::unique_ptr<HandoverListener>, std::string> HandoverListener::listen(
    const std::filesystem::path& socket_path) {
    SocketAddress address;
    if (auto problem = socket_address(socket_path, address)) return *problem;
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return describe("cannot replace " + socket_path.string(), errno);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return describe("cannot create a socket", errno);
    if (::bind(fd, address.get(), sizeof(address.addr)) != 0) {
        int err = errno;
        ::close(fd);
        return describe("cannot bind " + socket_path.string(), err);
    }
    // Connecting needs write permission on the socket file: keep it to the owner. The peer
    // check below still refuses others should the folder ever be shared.
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(socket_path.c_str());
        return describe("cannot listen on " + socket_path.string(), err);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(socket_path.c_str());
        return describe("cannot create a pipe", err);
    }
    auto wake = std::make_shared<Wake>();
    wake->write_fd = pipe_fds[1];
    return std::unique_ptr<HandoverListener>(
        new HandoverListener(fd, pipe_fds[0], std::move(wake), socket_path));
}

HandoverListener::HandoverListener(int fd, int wake_read, std::shared_ptr<Wake> wake,
                                   std::filesystem::path path)
    : fd_(fd), wake_read_(wake_read), wake_(std::move(wake)), path_(std::move(path)) {}

HandoverListener::~HandoverListener() {
    close_fd(fd_);
    ::unlink(path_.c_str());
    close_fd(wake_read_);
    std::lock_guard lock(wake_->mutex);
    close_fd(wake_->write_fd);
}

void HandoverListener::stop() {
    std::lock_guard lock(wake_->mutex);
    wake_->stopping = true;
    wake_->ring();
}

namespace {

// Peers being read at once; a newer one pushes the oldest out, so that a crowd of stalled
// peers can never shut a later start out.
constexpr std::size_t kMostReading = 64;
// A pause in accepting when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct Peer {
    int fd = -1;
    Clock::time_point deadline;
    std::uint8_t header[kHandoverHeaderBytes] = {};
    std::size_t header_got = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data;
    enum class Stage {
        Reading,   // the record is not whole yet
        Accepted,  // whole and answered kHandoverAccepted; waiting for the confirmation
        Handed,    // confirmed and out with a reply; only the answer is left to send
    } stage = Stage::Reading;
};

enum class ReadState { More, Whole, Failed };

// Reads what `peer` has sent so far without waiting.
ReadState read_some(Peer& peer, std::size_t most) {
    for (;;) {
        ssize_t n;
        if (peer.header_got < kHandoverHeaderBytes) {
            n = ::recv(peer.fd, peer.header + peer.header_got,
                       kHandoverHeaderBytes - peer.header_got, 0);
            if (n > 0) {
                peer.header_got += static_cast<std::size_t>(n);
                if (peer.header_got == kHandoverHeaderBytes) {
                    std::memcpy(&peer.count, peer.header + sizeof(std::uint64_t),
                                sizeof(peer.count));
                    if (peer.count > most) return ReadState::Failed;
                }
                continue;
            }
        } else {
            const std::size_t have = peer.data.size();
            if (have == peer.count) return ReadState::Whole;
            // The buffer grows with what really arrives, never with what a header claims.
            const std::size_t want = std::min<std::size_t>(peer.count - have, 64 * 1024);
            peer.data.resize(have + want);
            n = ::recv(peer.fd, peer.data.data() + have, want, 0);
            peer.data.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) continue;
        }
        if (n == 0) return ReadState::Failed;  // cut short
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Failed;
    }
}

}  // namespace

void HandoverListener::serve(const std::function<void(HandoverRecord, HandoverReply)>& handle,
                             std::chrono::milliseconds read_limit) {
    using Stage = Peer::Stage;
    const std::size_t most = max_handover_bytes();
    const uid_t uid = ::geteuid();
    // In the order they connected, so the first one is the oldest.
    std::map<std::uint64_t, Peer> peers;
    using PeerIt = std::map<std::uint64_t, Peer>::iterator;
    std::uint64_t next_id = 1;
    std::size_t waiting = 0;  // peers not handed out: each has a deadline
    Clock::time_point accept_after{};

    auto drop = [&](PeerIt it) {
        if (it->second.stage != Stage::Handed) --waiting;
        ::close(it->second.fd);
        return peers.erase(it);
    };
    auto answer_done = [&](PeerIt it) {
        ::send(it->second.fd, &kHandoverDone, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return drop(it);
    };
    auto hand_out = [&](PeerIt it) {
        Peer& peer = it->second;
        peer.stage = Stage::Handed;
        --waiting;
        HandoverRecord record;
        std::memcpy(&record.tag, peer.header, sizeof(record.tag));
        record.data = std::move(peer.data);
        std::weak_ptr<Wake> weak = wake_;
        handle(std::move(record), HandoverReply([weak, id = it->first] {
                   auto wake = weak.lock();
                   if (!wake) return;
                   std::lock_guard lock(wake->mutex);
                   wake->answered.push_back(id);
                   wake->ring();
               }));
        return std::next(it);
    };
    // Whether the later start of an accepted record has confirmed it, decided for good: once the
    // reading side is shut, its confirmation can no longer arrive (its send fails), and one
    // that arrived before is still there to read.
    auto confirmed_for_good = [](int fd) {
        ::shutdown(fd, SHUT_RD);
        std::uint8_t byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1 && byte == kHandoverConfirmed;
    };
    // A peer that is given up on: a record that its later start has confirmed is still taken.
    auto give_up = [&](PeerIt it, bool stopping) {
        Peer& peer = it->second;
        if (peer.stage == Stage::Handed) return stopping ? answer_done(it) : std::next(it);
        if (peer.stage == Stage::Accepted && confirmed_for_good(peer.fd))
            return stopping ? answer_done(it) : hand_out(it);
        return drop(it);
    };
    auto end_all = [&] {
        for (auto it = peers.begin(); it != peers.end();) it = give_up(it, true);
    };

    std::vector<pollfd> fds;
    std::vector<std::uint64_t> polled;
    for (;;) {
        const auto now = Clock::now();
        fds.clear();
        polled.clear();
        fds.push_back({now >= accept_after ? fd_ : -1, POLLIN, 0});
        fds.push_back({wake_read_, POLLIN, 0});
        auto wait_until = now >= accept_after ? Clock::time_point::max() : accept_after;
        for (auto& [id, peer] : peers) {
            if (peer.stage == Stage::Handed)
                continue;  // nothing to read; a hang-up must not spin us
            fds.push_back({peer.fd, POLLIN, 0});
            polled.push_back(id);
            wait_until = std::min(wait_until, peer.deadline);
        }
        int timeout = wait_until == Clock::time_point::max() ? -1 : remaining_ms(wait_until);
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            end_all();
            return;
        }

        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof(drain)) > 0) {
            }
            std::vector<std::uint64_t> answered;
            bool stopping;
            {
                std::lock_guard lock(wake_->mutex);
                answered.swap(wake_->answered);
                stopping = wake_->stopping;
            }
            for (std::uint64_t id : answered)
                if (auto it = peers.find(id);
                    it != peers.end() && it->second.stage == Stage::Handed)
                    answer_done(it);
            if (stopping) {
                end_all();
                return;
            }
        }

        // What the peers sent is read before any deadline is looked at: after a stop of this
        // process (SIGSTOP) their deadlines have passed, and what they sent in time counts.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            auto it = peers.find(polled[i]);
            if (it == peers.end()) continue;
            Peer& peer = it->second;
            if (peer.stage == Stage::Accepted) {
                std::uint8_t byte = 0;
                ssize_t n = ::recv(peer.fd, &byte, 1, MSG_DONTWAIT);
                if (n == 1 && byte == kHandoverConfirmed)
                    hand_out(it);
                else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                    drop(it);  // withdrawn (the later start gave up), or not a word of ours
                continue;
            }
            switch (read_some(peer, most)) {
                case ReadState::More:
                    break;
                case ReadState::Failed:
                    drop(it);
                    break;
                case ReadState::Whole:
                    // The later start decides whether it still wants this taken.
                    if (::send(peer.fd, &kHandoverAccepted, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                        drop(it);
                        break;
                    }
                    peer.stage = Stage::Accepted;
                    peer.deadline = Clock::now() + read_limit;
                    break;
            }
        }

        // Too slow: given up on.
        const auto later = Clock::now();
        for (auto it = peers.begin(); it != peers.end();)
            it = it->second.stage != Stage::Handed && later >= it->second.deadline
                     ? give_up(it, false)
                     : std::next(it);

        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            end_all();
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        for (;;) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_after = Clock::now() + kAcceptPause;
                break;  // nobody else waiting, or a shortage that the pause lets pass
            }
            ucred cred{};
            socklen_t len = sizeof(cred);
            if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
                ::close(conn);
                continue;
            }
            if (waiting >= kMostReading) {
                auto oldest = std::find_if(peers.begin(), peers.end(), [](const auto& p) {
                    return p.second.stage != Stage::Handed;
                });
                if (oldest != peers.end()) give_up(oldest, false);
            }
            Peer peer;
            peer.fd = conn;
            peer.deadline = Clock::now() + read_limit;
            peers.emplace(next_id++, std::move(peer));
            ++waiting;
        }
    }
}

}  // namespace morvex::platform
