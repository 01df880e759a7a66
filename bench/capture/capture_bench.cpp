// Reads one million short lines from a child's standard error and one million from its
// standard output, logs them into a log file, and compares that with the same child writing
// to /dev/null. Prints figures only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

// Counts records on their way to the real sink, so the run knows when both readers are done.
class CountingSink : public host::log::Sink {
  public:
    explicit CountingSink(std::shared_ptr<host::log::Sink> next) : next_(std::move(next)) {}
    void write(host::log::Level level, std::string_view target, std::string_view msg) override {
        if (next_) next_->write(level, target, msg);
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    void flush() override {}
    long count() const { return count_.load(); }

  private:
    std::shared_ptr<host::log::Sink> next_;
    std::atomic<long> count_{0};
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

// Captured through the two readers; with a file sink, or with logging switched off.
double run_captured(const std::filesystem::path& log_dir, bool to_file) {
    std::shared_ptr<host::log::Sink> file_sink;
    if (to_file) {
        auto file = std::make_unique<host::logging::RotatingLogFile>(log_dir, "Morvex", 20'000'000,
                                                                     8, host::logging::Clock{});
        if (auto err = file->open()) {
            std::fprintf(stderr, "log file: %s\n", err->c_str());
            std::exit(1);
        }
        file_sink = std::make_shared<host::logging::LogSink>(std::move(file), false,
                                                             host::logging::Clock{});
    }
    auto counting = std::make_shared<CountingSink>(file_sink);
    host::log::install(counting, to_file ? host::log::Level::Info : host::log::Level::Off);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto start = Clock::now();
    auto child = spawn(producer(""));
    shell::capture_daemon_output(child, tail);
    child.wait_for(std::chrono::minutes(10));
    // Both readers are done when the records are all there (or, unlogged, when the
    // standard-error reader has let go of the tail and the standard-output pipe has drained).
    while (to_file ? counting->count() < 2 * kLines : tail.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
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
    const int rounds = 3;
    std::vector<double> null_s, plain_s, logged_s;
    for (int i = 0; i < rounds; ++i) {
        null_s.push_back(run_to_dev_null());
        plain_s.push_back(run_captured(dir / ("plain" + std::to_string(i)), false));
        logged_s.push_back(run_captured(dir / ("logged" + std::to_string(i)), true));
    }
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir / "logged0", ec))
        if (e.is_regular_file()) bytes += e.file_size();
    std::filesystem::remove_all(dir, ec);

    const double lines = 2.0 * kLines;
    double n = median(null_s), p = median(plain_s), l = median(logged_s);
    std::printf("child lines: %.0f (half on each stream), median of %d rounds\n", lines, rounds);
    std::printf("to /dev/null:          %7.3f s  %12.0f lines/s\n", n, lines / n);
    std::printf("captured, not logged:  %7.3f s  %12.0f lines/s  (%.2fx the /dev/null time)\n", p,
                lines / p, p / n);
    std::printf("captured and logged:   %7.3f s  %12.0f lines/s  (%.2fx the /dev/null time)\n", l,
                lines / l, l / n);
    std::printf("log bytes written per round: %ju\n", bytes);
    return 0;
}
