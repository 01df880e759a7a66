#include "host/facilities/log/stdout_writer.hpp"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace morvex::host::logging {
namespace {

constexpr std::string_view kDroppedNotice =
    "log: standard output does not take the log lines fast enough; the ones it cannot take are "
    "dropped there (the log file has them all)\n";

// A write that does not come back within this time, with nothing written, ends a flush.
constexpr auto kFlushPatience = std::chrono::milliseconds(250);
// Written in pieces, so that a flush sees a slow reader's progress.
constexpr std::size_t kWritePiece = 64 * 1024;

#ifndef _WIN32
// This thread only: a reader that goes away gives EPIPE here instead of ending the process.
void block_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

// Takes back a SIGPIPE that this thread's write raised, so none stays pending.
void discard_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
}
#endif

// Writes all of `data`, blocking; 0 or the error number.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
#ifdef _WIN32
        int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
#else
        ssize_t n = ::write(fd, data.data(), data.size());
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
#ifndef _WIN32
            // Someone made the inherited descriptor non-blocking: wait here, in this thread.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
#endif
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A file or a device such as the null device takes what is written at once; only pipes,
// sockets and terminals have a reader that can stop.
bool never_waits_for_a_reader(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
#ifdef _WIN32
    // Character devices include the console, which stops while its text is being selected.
    return (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && !::isatty(fd));
#endif
}

}  // namespace

void tell_on_stderr(std::string text) {
    try {
        std::thread([text = std::move(text)] {
#ifndef _WIN32
            block_sigpipe();
#endif
            if (write_all(2, text) == EPIPE) {
#ifndef _WIN32
                discard_sigpipe();
#endif
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the notice is not worth waiting for.
    }
}

struct StdoutWriter::State {
    int fd;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;      // something to write, or stop
    std::condition_variable progress;  // a piece was written, or the writer ended
    std::string pending;
    bool direct = false;  // written at once by the caller, no thread
    bool writing = false;
    bool stop = false;
    bool closed = false;  // nobody takes standard output any more
    std::uint64_t written = 0;
    std::uint64_t gave_up_at = UINT64_MAX;  // `written` when a flush last gave up
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> told{false};

    bool idle() const { return closed || (pending.empty() && !writing); }
};

namespace {

void run_writer(std::shared_ptr<StdoutWriter::State> s) {
#ifndef _WIN32
    block_sigpipe();
#endif
    std::string out;
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stop || !s->pending.empty(); });
        if (s->stop) return;
        out.swap(s->pending);
        s->writing = true;
        int err = 0;
        for (std::size_t at = 0; at < out.size() && err == 0; at += kWritePiece) {
            lock.unlock();
            std::string_view piece = std::string_view(out).substr(at, kWritePiece);
            err = write_all(s->fd, piece);
            lock.lock();
            s->written += piece.size();
            s->progress.notify_all();
        }
        out.clear();
        s->writing = false;
        if (err != 0) {
#ifndef _WIN32
            if (err == EPIPE) discard_sigpipe();
#endif
            // Closed or broken: stop paying for it.
            s->closed = true;
            s->pending.clear();
            s->progress.notify_all();
            return;
        }
        s->progress.notify_all();
    }
}

}  // namespace

StdoutWriter::StdoutWriter(int fd, std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->capacity = capacity;
    if (never_waits_for_a_reader(fd)) {
        state_->direct = true;
        return;
    }
    try {
        thread_ = std::thread(run_writer, state_);
    } catch (const std::system_error&) {
        state_->closed = true;  // no thread: standard output is left out
    }
}

StdoutWriter::~StdoutWriter() {
    flush();
    bool stuck;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        stuck = state_->writing;
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A write that never returns keeps its thread; the state it uses lives as long as it.
    if (stuck)
        thread_.detach();
    else
        thread_.join();
}

void StdoutWriter::offer(std::string_view block, std::span<const std::size_t> ends) {
    std::size_t taken = 0, lines = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->stop) return;
        if (state_->direct) {
            if (write_all(state_->fd, block) != 0) state_->closed = true;
            return;
        }
        const std::size_t queued = state_->pending.size();
        const std::size_t room = state_->capacity > queued ? state_->capacity - queued : 0;
        for (std::size_t end : ends) {
            // A line longer than the whole buffer still goes out when nothing waits.
            if (end > room && !(lines == 0 && queued == 0)) break;
            taken = end;
            ++lines;
        }
        if (taken > 0) {
            state_->pending.append(block.substr(0, taken));
            if (queued == 0) state_->wake.notify_one();
        }
    }
    if (lines == ends.size()) return;
    state_->dropped.fetch_add(ends.size() - lines, std::memory_order_relaxed);
    if (!state_->told.exchange(true)) tell_on_stderr(std::string(kDroppedNotice));
}

void StdoutWriter::flush() {
    std::unique_lock lock(state_->mutex);
    // It gave up before and nothing has moved since: no second wait.
    if (state_->written == state_->gave_up_at) return;
    std::uint64_t seen = state_->written;
    while (!state_->idle()) {
        if (state_->progress.wait_for(lock, kFlushPatience, [&] { return state_->idle(); })) return;
        if (state_->written == seen) {
            state_->gave_up_at = seen;
            return;
        }
        seen = state_->written;
    }
}

std::uint64_t StdoutWriter::dropped_lines() const {
    return state_->dropped.load(std::memory_order_relaxed);
}

}  // namespace morvex::host::logging
