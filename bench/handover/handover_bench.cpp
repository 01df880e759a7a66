// A later start of the real program against a bare client, in one run. The staged `morvex`
// runs as the first instance (its window on a private Xvfb display, the sample service behind
// it); then, interleaved, a later start of `morvex` (from exec to its exit after the hand-over)
// and a bare client that connects and sends the same record are timed, with the peak RSS of
// each. One more later start under the dynamic loader's trace lists the shared objects it maps.
// Prints figures and their ratios; it passes or fails nothing.
//
//   morvex_bench_handover [rounds]   (default 50)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace fs = std::filesystem;
using namespace morvex::e2e;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Sample {
    double ms;
    long peak_rss_kib;
};

// Runs `argv` to its end with `env` (added to this process's environment), its output to
// `out_path` and `err_path`.
Sample timed_run(const std::vector<std::string>& argv, const Env& extra = {},
                 const std::string& err_path = "/dev/null") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!extra.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (auto& [k, v] : extra) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto t0 = Clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not end with 0 (status %d)\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return {ms, usage.ru_maxrss};
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[(v.size() * 9) / 10];
}

// The shared objects the dynamic loader's trace shows loaded (at start and by dlopen).
std::set<std::string> mapped_objects(const fs::path& trace) {
    std::set<std::string> out;
    std::istringstream in(read_text(trace));
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("file=");
        if (at == std::string::npos) continue;
        if (line.find("needed by") == std::string::npos &&
            line.find("dynamically loaded by") == std::string::npos)
            continue;
        auto name = line.substr(at + 5);
        out.insert(name.substr(0, name.find_first_of(" \t[")));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const fs::path program = fs::path(MORVEX_STAGE_DIR) / "morvex";
    TempHome home;
    Xvfb x;
    const auto dir = artefact_dir(home, "handover");
    Env env = program_env(home, x.display());
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(home.root().c_str()) != 0) return 1;

    Process first({program.string()}, env, dir / "first.out", dir / "first.err");
    XDisplay xd(x.display());
    const fs::path socket = home.root() / "run" / "com.morvex.desktop-siw";
    if (!xd.wait_for_window(first.pid(), 90s) ||
        !wait_until([&] { return fs::exists(socket); }, 90s)) {
        std::fprintf(stderr, "the first instance did not come up:\n%s\n",
                     read_text(dir / "first.err").c_str());
        return 1;
    }

    const std::vector<std::string> later = {program.string(), "--workspace", "/srv/ws"};
    // The very record the later start sends: its working folder, then its arguments.
    std::string text = fs::current_path().string();
    for (auto& a : later) text += "|" + a;
    text.push_back('\0');
    const std::vector<std::string> client = {MORVEX_HANDOVER_CLIENT, socket.string(), "1542",
                                             hex(text)};

    // Warm the caches, then interleave, so that a slow phase of the machine touches both.
    for (int i = 0; i < 3; ++i) {
        timed_run(later);
        timed_run(client);
    }
    std::vector<double> later_ms, client_ms, later_rss, client_rss;
    for (int i = 0; i < rounds; ++i) {
        auto a = timed_run(later);
        auto b = timed_run(client);
        later_ms.push_back(a.ms);
        later_rss.push_back(static_cast<double>(a.peak_rss_kib));
        client_ms.push_back(b.ms);
        client_rss.push_back(static_cast<double>(b.peak_rss_kib));
    }
    const auto trace = dir / "ld-trace.txt";
    timed_run(later, {{"LD_DEBUG", "files"}}, trace.string());
    timed_run(client, {{"LD_DEBUG", "files"}}, (dir / "ld-trace-client.txt").string());
    auto objects = mapped_objects(trace);
    auto client_objects = mapped_objects(dir / "ld-trace-client.txt");

    xd.request_close(*xd.wait_for_window(first.pid(), 10s));
    first.wait_exit(60s);

    std::printf("later start of morvex vs bare client, %d rounds each, one run\n", rounds);
    std::printf("%-14s %12s %10s %16s\n", "", "median ms", "p90 ms", "peak RSS KiB");
    std::printf("%-14s %12.2f %10.2f %16.0f\n", "later start", median(later_ms), p90(later_ms),
                median(later_rss));
    std::printf("%-14s %12.2f %10.2f %16.0f\n", "bare client", median(client_ms), p90(client_ms),
                median(client_rss));
    std::printf("ratio later start / bare client: time %.2f, peak RSS %.2f\n",
                median(later_ms) / median(client_ms), median(later_rss) / median(client_rss));
    std::printf("shared objects mapped: later start %zu, bare client %zu\n", objects.size(),
                client_objects.size());
    for (auto& o : objects) std::printf("  %s\n", o.c_str());
    return 0;
}
