#include "host/signals.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/core.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#endif

namespace morvex::host {

namespace {

#if !defined(_WIN32)

constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, read by the watcher thread: the handler itself may only make
// system calls.
int g_pipe_write = -1;

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_pipe_write, &byte, 1);
    errno = saved;
}

// The handlers are installed while at least one watch lives and the earlier dispositions come
// back after the last one.
class Watcher {
  public:
    static Watcher& instance() {
        static Watcher* watcher = new Watcher();  // never destroyed: its thread runs on
        return *watcher;
    }

    std::uint64_t add(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        if (!started_) start();
        const std::uint64_t id = ++last_id_;
        if (handlers_.empty()) install();
        handlers_.emplace(id, std::move(handler));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (handlers_.erase(id) && handlers_.empty()) restore();
    }

  private:
    void start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // A full pipe drops the byte: one pending request is as good as many.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        g_pipe_write = fds[1];
        try {
            std::thread([this, fd = fds[0]] { serve(fd); }).detach();
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
            g_pipe_write = -1;
            return;
        }
        started_ = true;
    }

    void serve(int fd) {
        // The signals themselves are taken by the other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        char buffer[64];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::vector<std::function<void()>> handlers;
            {
                std::lock_guard lock(mutex_);
                for (auto& [id, h] : handlers_) handlers.push_back(h);
            }
            for (auto& h : handlers) h();
        }
    }

    void install() {
        if (!started_) return;
        for (int sig : kWatched) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
            struct sigaction act {};
            act.sa_handler = on_signal;
            sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESTART;
            if (::sigaction(sig, &act, &old) == 0) previous_[sig] = old;
        }
    }

    void restore() {
        for (auto& [sig, old] : previous_) ::sigaction(sig, &old, nullptr);
        previous_.clear();
    }

    std::mutex mutex_;
    bool started_ = false;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> handlers_;
    std::map<int, struct sigaction> previous_;
};

#else

// No termination signals to watch on Windows.
class Watcher {
  public:
    static Watcher& instance() {
        static Watcher watcher;
        return watcher;
    }
    std::uint64_t add(std::function<void()>) { return 0; }
    void remove(std::uint64_t) {}
};

#endif

}  // namespace

TerminationWatch::TerminationWatch(std::function<void()> on_request)
    : id_(Watcher::instance().add(std::move(on_request))) {}

TerminationWatch::~TerminationWatch() {
    Watcher::instance().remove(id_);
}

std::unique_ptr<TerminationWatch> watch_termination_requests(AppCore& core) {
    return std::make_unique<TerminationWatch>([weak = core.weak_from_this()] {
        auto alive = weak.lock();
        if (!alive) return;
        (void)alive->backend().post([weak] {
            auto app = weak.lock();
            if (!app) return;
            bool closing = false;
            for (auto& window : app->backend().windows())
                if (!window->close()) closing = true;
            if (!closing) (void)app->backend().request_exit(0);
        });
    });
}

}  // namespace morvex::host
