// Starts one instance, then times, interleaved, a later start of the program (from exec to its
// exit after the hand-over) and a bare client that connects and sends the same record. Prints
// figures and their ratio; it passes or fails nothing.
// Usage: morvex_bench_handover [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passed to posix_spawn, so every child gets the XDG variables that main sets below.
extern char** environ;

namespace {

// Starts argv[0] as a path, with no PATH search, and returns without waiting. The child's standard
// output goes to /dev/null; its standard input is `stdin_fd` when that is non-negative, and
// inherited otherwise. If the start fails, the whole bench exits.
pid_t spawn(std::vector<std::string> argv, int stdin_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, p[0], &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
        std::exit(1);
    }
    return pid;
}

// Gives the exit status, or 128 plus the signal number for a child killed by a signal, so SIGKILL
// (9) gives 137.
int wait_for(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Measures wall time from just before the spawn to the reap, so exec and start-up count. Any
// non-zero status ends the bench rather than being timed.
double timed_run(const std::vector<std::string>& argv) {
    auto t0 = Clock::now();
    int code = wait_for(spawn(argv, -1));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (code != 0) {
        std::fprintf(stderr, "%s ended with %d\n", argv[0].c_str(), code);
        std::exit(1);
    }
    return ms;
}

// Writes two lowercase digits per byte, high nibble first; for example '|' (0x7c) becomes "7c" and
// the closing NUL becomes "00".
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

struct Figures {
    double median, p90, mean;
};

// Sorts a copy of `v`, which must not be empty. For 50 values the median is index 25 and p90 is
// index 45.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[(v.size() * 9) / 10], sum / static_cast<double>(v.size())};
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0, which is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::string tmpl = (fs::temp_directory_path() / "morvex-handover-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path base = tmpl;
    fs::create_directory(base / "run");
    ::chmod((base / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    // Makes the temporary base the working folder, which the record below begins with.
    if (::chdir(base.c_str()) != 0) return 1;

    // The first instance reads the pipe's read end as its standard input. Only the child keeps
    // that end, and the write end is closed before the child is reaped.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return 1;
    pid_t first = spawn({MORVEX_INSTANCE_APP}, in[0]);
    ::close(in[0]);
    // Polls every 5 ms for up to 60 s; if the socket never appears, the timing still goes ahead.
    const fs::path socket = base / "run" / "com.morvex.desktop-siw";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(socket) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::vector<std::string> later = {MORVEX_INSTANCE_APP, "--workspace", "/srv/ws"};
    // The very record the later start sends: working folder, then its arguments.
    std::string text = fs::current_path().string();
    for (auto& a : later) text += "|" + a;
    text.push_back('\0');
    const std::vector<std::string> client = {MORVEX_HANDOVER_CLIENT, socket.string(), "1542",
                                             hex(text)};

    // These two warm-up timings are discarded.
    timed_run(later);  // warm the caches once
    timed_run(client);
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(timed_run(later));
        b.push_back(timed_run(client));
    }
    ::close(in[1]);
    wait_for(first);
    std::error_code ec;
    fs::remove_all(base, ec);

    Figures fa = figures(a), fb = figures(b);
    std::printf("hand-over wall time, %d rounds each (ms)\n", rounds);
    std::printf("  later start   median %.2f  p90 %.2f  mean %.2f\n", fa.median, fa.p90, fa.mean);
    std::printf("  bare client   median %.2f  p90 %.2f  mean %.2f\n", fb.median, fb.p90, fb.mean);
    std::printf("  ratio (median) %.2f\n", fa.median / fb.median);
    return 0;
}
