// Reads one million short lines from a child's standard error and one million from its
// standard output, logs them into a log file through the program's own sink, and compares that
// with the same child writing to /dev/null, in one run. The program also copies each line to
// its standard output; that figure is given with standard output on /dev/null. Prints figures
// only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/facilities/log/log_facility.hpp"
#include "host/log.hpp"
#include "shell/daemon_process.hpp"

using namespace morvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kLines = 1'000'000;

std::string producer(const char* redirect) {
    std::string n = std::to_string(kLines);
    return "{ yes 'workspace service output line' | head -n " + n + " & yes 'workspace warning " +
           "line' | head -n " + n + " >&2; wait; }" + redirect;
}

// Counts records on their way to the real sink, so the run knows when both readers are done
// without polling (a poll would take time from the readers).
class CountingSink : public host::log::Sink {
  public:
    CountingSink(std::shared_ptr<host::log::Sink> next, long expected)
        : next_(std::move(next)), expected_(expected) {}
    void write(host::log::Level level, std::string_view target, std::string_view msg) override {
        if (next_) next_->write(level, target, msg);
        add(1);
    }
    void write_many(host::log::Level level, std::string_view target, std::string_view prefix,
                    std::span<const std::string_view> messages) override {
        if (next_) next_->write_many(level, target, prefix, messages);
        add(static_cast<long>(messages.size()));
    }
    void flush() override {
        if (next_) next_->flush();
    }
    void wait_for_all() {
        std::unique_lock lock(mutex_);
        all_.wait(lock, [&] { return count_ >= expected_; });
    }

  private:
    void add(long n) {
        std::lock_guard lock(mutex_);
        count_ += n;
        if (count_ >= expected_) all_.notify_all();
    }

    std::shared_ptr<host::log::Sink> next_;
    const long expected_;
    std::mutex mutex_;
    std::condition_variable all_;
    long count_ = 0;
};

platform::ChildProcess spawn(const std::string& script) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    auto r = platform::ChildProcess::spawn(o);
    if (auto* e = std::get_if<std::string>(&r)) {
        std::fprintf(stderr, "spawn failed: %s\n", e->c_str());
        std::exit(1);
    }
    return std::move(std::get<platform::ChildProcess>(r));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_to_dev_null() {
    auto start = Clock::now();
    auto child = spawn(producer(" >/dev/null 2>&1"));
    child.wait_for(std::chrono::minutes(10));
    return seconds_since(start);
}

// Captured through the two readers; with a file sink (and standard output, as the program has
// it), or with logging switched off.
double run_captured(const std::filesystem::path& log_dir, bool to_file, bool to_stdout) {
    std::shared_ptr<host::log::Sink> file_sink;
    if (to_file) {
        auto file = std::make_unique<host::logging::RotatingLogFile>(log_dir, "Morvex", 20'000'000,
                                                                     8, host::logging::Clock{});
        if (auto err = file->open()) {
            std::fprintf(stderr, "log file: %s\n", err->c_str());
            std::exit(1);
        }
        file_sink = std::make_shared<host::logging::LogSink>(std::move(file), to_stdout,
                                                             host::logging::Clock{});
    }
    auto counting = std::make_shared<CountingSink>(file_sink, 2 * kLines);
    host::log::install(counting, to_file ? host::log::Level::Info : host::log::Level::Off);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto start = Clock::now();
    auto child = spawn(producer(""));
    shell::capture_daemon_output(child, tail);
    child.wait_for(std::chrono::minutes(10));
    // Both readers are done when the records are all there (or, unlogged, when the
    // standard-error reader has let go of the tail and the standard-output pipe has drained).
    if (to_file)
        counting->wait_for_all();
    else
        while (tail.use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // What the file writer and standard output still hold is part of the work too.
    counting->flush();
    double s = seconds_since(start);
    host::log::uninstall();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/morvex-bench-capture-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::filesystem::path dir(tmpl);
    const int rounds = 5;
    // Standard output on /dev/null for the copy of each line; the figures go to the original.
    std::fflush(stdout);
    int figures = ::dup(STDOUT_FILENO);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (figures < 0 || null_fd < 0) return 1;
    std::error_code ec;
    std::uintmax_t bytes = 0;
    // Each round's files go at once, so that no round waits on the write-back of another's.
    auto sum_and_remove = [&](const std::filesystem::path& folder) {
        std::uintmax_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.is_regular_file()) n += e.file_size();
        std::filesystem::remove_all(folder, ec);
        return n;
    };
    std::vector<double> null_s, plain_s, logged_s, copied_s;
    for (int i = 0; i < rounds; ++i) {
        null_s.push_back(run_to_dev_null());
        plain_s.push_back(run_captured(dir / "plain", false, false));
        sum_and_remove(dir / "plain");
        logged_s.push_back(run_captured(dir / "logged", true, false));
        bytes = sum_and_remove(dir / "logged");
        ::dup2(null_fd, STDOUT_FILENO);
        copied_s.push_back(run_captured(dir / "copied", true, true));
        ::dup2(figures, STDOUT_FILENO);
        sum_and_remove(dir / "copied");
    }
    ::close(null_fd);
    ::close(figures);
    std::filesystem::remove_all(dir, ec);

    const double lines = 2.0 * kLines;
    double n = median(null_s), p = median(plain_s), l = median(logged_s), c = median(copied_s);
    std::printf("child lines: %.0f (half on each stream), median of %d rounds\n", lines, rounds);
    std::printf("to /dev/null:          %7.3f s  %12.0f lines/s\n", n, lines / n);
    std::printf("captured, not logged:  %7.3f s  %12.0f lines/s  (%.2fx the /dev/null time)\n", p,
                lines / p, p / n);
    std::printf("captured and logged:   %7.3f s  %12.0f lines/s  (%.2fx the /dev/null time)\n", l,
                lines / l, l / n);
    std::printf("logged, stdout copy:   %7.3f s  %12.0f lines/s  (%.2fx the /dev/null time)\n", c,
                lines / c, c / n);
    std::printf("log bytes written per round: %ju\n", bytes);
    return 0;
}
