#include "platform/termination.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace morvex::platform {

namespace {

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

void serve(int fd, const std::function<void()>& on_request) {
    // The signals themselves are taken by the other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char buffer[64];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        on_request();
    }
}

std::mutex g_mutex;
bool g_started = false;
std::map<int, struct sigaction> g_previous;

}  // namespace

bool start_termination_watcher(std::function<void()> on_request) {
    std::lock_guard lock(g_mutex);
    if (g_started) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // A full pipe drops the byte: one pending request is as good as many.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_pipe_write = fds[1];
    try {
        // Never joined: the thread runs until the process ends.
        std::thread([fd = fds[0], on_request = std::move(on_request)] {
            serve(fd, on_request);
        }).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        g_pipe_write = -1;
        return false;
    }
    g_started = true;
    return true;
}

void take_termination_requests() {
    std::lock_guard lock(g_mutex);
    if (!g_started) return;
    for (int sig : kWatched) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = on_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        if (::sigaction(sig, &act, &old) == 0) g_previous[sig] = old;
    }
}

void release_termination_requests() {
    std::lock_guard lock(g_mutex);
    for (auto& [sig, old] : g_previous) ::sigaction(sig, &old, nullptr);
    g_previous.clear();
}

}  // namespace morvex::platform
