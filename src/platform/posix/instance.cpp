#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Fills `addr` for `path`; false when the path does not fit a socket address.
bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(left.count());
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// --- Folder ----------------------------------------------------------------------------------

std::variant<std::filesystem::path, std::string> instance_dir() {
    return instance_dir(runtime_dir(), "/tmp");
}

std::variant<std::filesystem::path, std::string> instance_dir(
    const std::optional<std::filesystem::path>& runtime, const std::filesystem::path& temp_base) {
    if (runtime && !runtime->empty()) return *runtime;
    const uid_t uid = ::geteuid();
    std::filesystem::path dir = temp_base / ("morvex-" + std::to_string(uid));
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; a folder we just made is ours to set.
        ::chmod(dir.c_str(), 0700);
    } else if (errno != EEXIST) {
        return describe("cannot create the folder " + dir.string(), errno);
    }
    // Never follow a link here: the folder must be a real one that only this user can use.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return describe("cannot inspect " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) return "the path " + dir.string() + " is not a folder";
    if (st.st_uid != uid)
        return "the folder " + dir.string() + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the folder " + dir.string() + " is not private (mode " + mode + ")";
    }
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

// --- Later start -----------------------------------------------------------------------------

HandoverAttempt send_handover(const std::filesystem::path& socket_path, std::uint64_t tag,
                              std::span<const std::uint8_t> data,
                              std::chrono::milliseconds answer_limit) {
    if (data.size() > kMaxHandoverBytes)
        return {HandoverOutcome::NoListener, "the hand-over record is too long"};
    sockaddr_un addr;
    if (!socket_address(socket_path, addr))
        return {HandoverOutcome::NoListener,
                "the channel path is too long: " + socket_path.string()};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {HandoverOutcome::NoListener, describe("cannot create a socket", errno)};
    struct FdGuard {
        int& fd;
        ~FdGuard() { close_fd(fd); }
    } guard{fd};

    const auto deadline = Clock::now() + answer_limit;
    // A listener that has stopped accepting would otherwise keep connect() waiting for room in
    // its backlog forever.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(answer_limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((answer_limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        if (err == EAGAIN || err == EINPROGRESS)
            return {HandoverOutcome::TimedOut, "the running instance does not accept hand-overs"};
        return {HandoverOutcome::NoListener,
                describe("cannot connect to " + socket_path.string(), err)};
    }

    std::uint8_t header[kHandoverHeaderBytes];
    const auto count = static_cast<std::uint32_t>(data.size());
    std::memcpy(header, &tag, sizeof(tag));
    std::memcpy(header + sizeof(tag), &count, sizeof(count));
    int err = 0;
    if (!send_all(fd, header, sizeof(header), err) ||
        !send_all(fd, data.data(), data.size(), err)) {
        if (err == EAGAIN || err == EWOULDBLOCK)
            return {HandoverOutcome::TimedOut, "the running instance does not read the hand-over"};
        return {HandoverOutcome::Closed, describe("cannot send the hand-over", err)};
    }

    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {HandoverOutcome::Closed, describe("cannot wait for the answer", errno)};
        }
        if (ready == 0)
            return {HandoverOutcome::TimedOut, "the running instance did not answer the hand-over"};
        std::uint8_t answer = 0;
        ssize_t n = ::recv(fd, &answer, 1, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {HandoverOutcome::Closed, describe("cannot read the answer", errno)};
        }
        if (n == 0)
            return {HandoverOutcome::Closed, "the running instance closed the channel unanswered"};
        if (answer != 1)
            return {HandoverOutcome::Closed,
                    "unexpected answer " + std::to_string(answer) + " from the running instance"};
        return {HandoverOutcome::Answered, {}};
    }
}

// --- Running instance ------------------------------------------------------------------------

std::variant<std::unique_ptr<HandoverListener>, std::string> HandoverListener::listen(
    const std::filesystem::path& socket_path) {
    sockaddr_un addr;
    if (!socket_address(socket_path, addr))
        return "the channel path is too long: " + socket_path.string();
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return describe("cannot replace " + socket_path.string(), errno);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return describe("cannot create a socket", errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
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
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(socket_path.c_str());
        return describe("cannot create a pipe", err);
    }
    return std::unique_ptr<HandoverListener>(
        new HandoverListener(fd, wake[0], wake[1], socket_path));
}

HandoverListener::HandoverListener(int fd, int wake_read, int wake_write,
                                   std::filesystem::path path)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}

HandoverListener::~HandoverListener() {
    close_fd(fd_);
    ::unlink(path_.c_str());
    close_fd(wake_read_);
    close_fd(wake_write_);
}

void HandoverListener::stop() {
    const char byte = 1;
    // A full pipe already says the same.
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
}

void HandoverListener::serve(const std::function<void(HandoverRecord)>& handle,
                             std::chrono::milliseconds read_limit) {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;  // the peer gave up, or a transient shortage
        serve_one(conn, handle, read_limit);
        ::close(conn);
    }
}

void HandoverListener::serve_one(int conn, const std::function<void(HandoverRecord)>& handle,
                                 std::chrono::milliseconds read_limit) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    if (cred.uid != ::geteuid()) return;

    const auto deadline = Clock::now() + read_limit;
    // Reads exactly `size` bytes; false when the peer ends, stalls past the limit or we stop.
    auto read_exact = [&](std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            pollfd p[2] = {{conn, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            int ready = ::poll(p, 2, remaining_ms(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (ready == 0 || p[1].revents != 0) return false;
            ssize_t n = ::recv(conn, out, size, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            if (n == 0) return false;
            out += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };

    std::uint8_t header[kHandoverHeaderBytes];
    if (!read_exact(header, sizeof(header))) return;
    HandoverRecord record;
    std::uint32_t count = 0;
    std::memcpy(&record.tag, header, sizeof(record.tag));
    std::memcpy(&count, header + sizeof(record.tag), sizeof(count));
    if (count > kMaxHandoverBytes) return;
    record.data.resize(count);
    if (!read_exact(record.data.data(), count)) return;
    handle(std::move(record));
    const std::uint8_t answer = 1;
    ::send(conn, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace morvex::platform
