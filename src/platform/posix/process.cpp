#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.hpp"

extern char** environ;

namespace morvex::platform {

// --- PipeReader ------------------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
}

long PipeReader::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

// --- ChildProcess ----------------------------------------------------------------------------

namespace {

// What the reaper thread learns about one child. Shared between the handle and the reaper, so
// the handle can be dropped while the child still runs.
struct ExitState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::uint32_t code = 0;
    std::string error;  // set when the status could not be had
};

std::uint32_t code_from_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

// Waits for the child to end without reaping it, then reaps it under the state's lock. Since
// terminate() signals only under that same lock and only while `ended` is false, a signal can
// never reach a recycled process id.
void reap(pid_t pid, const std::shared_ptr<ExitState>& state) {
    siginfo_t info;
    int rc;
    do {
        std::memset(&info, 0, sizeof info);
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int wait_error = rc == 0 ? 0 : errno;
    {
        std::lock_guard lock(state->mutex);
        if (wait_error == 0) {
            int status = 0;
            pid_t got;
            do {
                got = ::waitpid(pid, &status, 0);
            } while (got < 0 && errno == EINTR);
            if (got == pid)
                state->code = code_from_status(status);
            else
                state->error = last_os_error_text();
        } else {
            state->error = os_error_text(wait_error);
        }
        state->ended = true;
    }
    state->ended_cv.notify_all();
}

// The environment at the moment of the call with `extra` laid over it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (extra.count(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A pipe whose ends are close-on-exec and never one of the three standard descriptors, so the
// child's dup2 onto 1 and 2 always makes a fresh, inheritable copy.
int make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err;
        }
        ::close(fds[i]);
        fds[i] = moved;
    }
    return 0;
}

// Room for a burst of output: with the default 64 KiB the service stalls on every pause of
// its reader (a log write, a rotation), and both sides pay a wake-up for each small step.
constexpr int kOutputPipeSize = 1 << 20;

// An output pipe with room for kOutputPipeSize bytes where the system allows it; a pipe of the
// default size still works, so a refusal (over the per-user limit) is no error.
int make_output_pipe(int fds[2]) {
    if (int e = make_pipe(fds)) return e;
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kOutputPipeSize);
    return 0;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// Every child is forked from this one thread, which lives as long as the program: the kernel's
// parent-death signal follows the thread that forked, not the process, so a child started
// from a thread that ends (a recovery's) would be killed with that thread.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: detached threads use it
        return *spawner;
    }

    // Runs `job` on the spawner thread and waits for it. An error text when the thread
    // cannot be started.
    std::optional<std::string> run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error& e) {
                return os_error_text(e.code().value());
            }
            started_ = true;
        }
        std::uint64_t ticket = ++queued_;
        jobs_.push_back(&job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_ >= ticket; });
        return std::nullopt;
    }

  private:
    void serve() {
        // Signals are handled by the program's other threads, never here, so nothing runs
        // between a fork and the child's own signal set-up.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            const std::function<void()>* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            (*job)();
            lock.lock();
            ++done_;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<const std::function<void()>*> jobs_;
    bool started_ = false;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;
};

// Everything the child needs, prepared before the fork: after it, the child may only make
// system calls.
struct ChildPlan {
    const char* exec_path;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // nullptr: the shell's own
    int out_w;
    int err_w;
    int report_w;  // close-on-exec; carries errno when the child cannot run the program
    pid_t parent;
};

[[noreturn]] void fail_in_child(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Ended with us, whatever way we end; if we have already gone, there is no one to serve.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report_w, errno);
    if (::getppid() != plan.parent) ::_exit(127);

    // Default handling for every signal; the mask inherited from the spawner is lifted last.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

    int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0) fail_in_child(plan.report_w, errno);
    if ((null_in != 0 && ::dup2(null_in, 0) < 0) || ::dup2(plan.out_w, 1) < 0 ||
        ::dup2(plan.err_w, 2) < 0)
        fail_in_child(plan.report_w, errno);
    // The report pipe goes to 3 so that everything above it can be closed: descriptors that
    // some library opened without close-on-exec must not reach the child.
    int report = plan.report_w;
    if (report != 3) {
        report = ::dup3(plan.report_w, 3, O_CLOEXEC);
        if (report < 0) fail_in_child(plan.report_w, errno);
    }
    ::closefrom(4);
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail_in_child(report, errno);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.exec_path, plan.argv, plan.envp);
    fail_in_child(report, errno);
}

struct Forked {
    pid_t pid = -1;
    int error = 0;  // of the fork, or of the child's set-up and exec
};

// Forks and runs the child; on the spawner thread.
Forked fork_child(ChildPlan plan) {
    int report[2];
    if (int e = make_pipe(report)) return {-1, e};
    plan.report_w = report[1];
    plan.parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    int fork_error = pid < 0 ? errno : 0;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, fork_error};
    }
    // The pipe closes unread when the exec succeeds.
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n <= 0) return {pid, 0};
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, child_error != 0 ? child_error : EIO};
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    std::shared_ptr<ExitState> state;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::variant<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    // A relative program is meant relative to our own folder, not to the child's.
    std::error_code ec;
    std::filesystem::path exec_path = options.program;
    if (exec_path.is_relative()) {
        auto abs = std::filesystem::absolute(exec_path, ec);
        if (!ec) exec_path = abs;
    }
    std::string exec_text = exec_path.string();
    std::string cwd_text = options.working_dir.string();

    std::vector<std::string> argv_text;
    argv_text.push_back(options.program.string());
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_text = merged_environment(options.env);
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (int e = make_output_pipe(out_pipe)) return os_error_text(e);
    if (int e = make_output_pipe(err_pipe)) {
        close_all({out_pipe[0], out_pipe[1]});
        return os_error_text(e);
    }

    ChildPlan plan{
        exec_text.c_str(), argv.data(), envp.data(), cwd_text.empty() ? nullptr : cwd_text.c_str(),
        out_pipe[1],       err_pipe[1], -1,          -1};
    Forked forked;
    auto thread_error = Spawner::instance().run([&] { forked = fork_child(plan); });
    close_all({out_pipe[1], err_pipe[1]});
    if (thread_error || forked.pid < 0) {
        close_all({out_pipe[0], err_pipe[0]});
        return thread_error ? *thread_error : os_error_text(forked.error);
    }
    const pid_t pid = forked.pid;

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->state = std::make_shared<ExitState>();
    impl->out.emplace(out_pipe[0]);
    impl->err.emplace(err_pipe[0]);
    try {
        std::thread(reap, pid, impl->state).detach();
    } catch (const std::system_error& e) {
        // Without a reaper the child could not be watched or reaped: undo the start.
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error_text(e.code().value());
    }
    return ChildProcess(std::move(impl));
}

std::variant<std::monostate, std::uint32_t, std::string> ChildProcess::try_wait() {
    std::lock_guard lock(impl_->state->mutex);
    if (!impl_->state->ended) return std::monostate{};
    if (!impl_->state->error.empty()) return impl_->state->error;
    return impl_->state->code;
}

std::optional<std::uint32_t> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->state->mutex);
    if (!impl_->state->ended_cv.wait_for(lock, timeout, [&] { return impl_->state->ended; }))
        return std::nullopt;
    return impl_->state->code;
}

std::optional<std::string> ChildProcess::terminate() {
    std::lock_guard lock(impl_->state->mutex);
    if (impl_->state->ended) return std::nullopt;
    // Not yet reaped, so the id still names our child (possibly a zombie, which is fine).
    if (::kill(impl_->pid, SIGKILL) != 0) return last_os_error_text();
    return std::nullopt;
}

int ChildProcess::pid() const {
    return impl_ ? static_cast<int>(impl_->pid) : -1;
}

std::optional<PipeReader> ChildProcess::take_stdout() {
    return std::exchange(impl_->out, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
    return std::exchange(impl_->err, std::nullopt);
}

}  // namespace morvex::platform
