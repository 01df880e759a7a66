// Helpers for tests that start real child processes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "host/log.hpp"
#include "platform/process.hpp"

namespace morvex::proctest {

// Bound for wait_until's default, ChildGuard's wait and run_probe's wait, so a hang becomes a
// failed check instead of a stuck test.
inline constexpr auto kDeadline = std::chrono::seconds(60);

using TempDir = morvex::test::TempDir;

// Polls `done` until it holds or the deadline passes; its last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kDeadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        // Past the deadline, done is asked once more, so a condition that became true during the
        // last 5 ms sleep still counts as success.
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads until read returns 0 or a negative value, so end of stream and a read error both simply
// end the text collected so far.
inline std::string read_all(platform::PipeReader& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        long n = pipe.read(buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Whether `pid` is no child of ours any more: ended and reaped. Does not reap it itself.
inline bool is_reaped(int pid) {
    siginfo_t info{};
    // WNOWAIT leaves a zombie unreaped and WNOHANG never blocks; only ECHILD, meaning no such
    // child of ours, counts, so a running child and an unreaped zombie both give false.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == -1 && errno == ECHILD;
}

inline std::string sh() {
    return "/bin/sh";
}

// Any spawn error fails the test and aborts the whole test program, since the caller has no
// process to go on with.
inline platform::ChildProcess spawn_or_die(const platform::SpawnOptions& options) {
    auto r = platform::ChildProcess::spawn(options);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "spawn failed: " << *err;
        std::abort();
    }
    return std::move(std::get<platform::ChildProcess>(r));
}

inline platform::ChildProcess spawn_sh(const std::string& script) {
    platform::SpawnOptions o;
    o.program = sh();
    o.args = {"-c", script};
    return spawn_or_die(o);
}

// Ends a child a test left running and waits until it is reaped.
class ChildGuard {
  public:
    explicit ChildGuard(platform::ChildProcess& child) : child_(child) {}
    // Runs on every exit from the scope, including an early return after a failed ASSERT;
    // terminating a child that has already ended is no error, so the guard is also harmless after
    // a normal exit.
    ~ChildGuard() {
        child_.terminate();
        child_.wait_for(kDeadline);
    }

  private:
    platform::ChildProcess& child_;
};

// Keeps every log record; installed for the life of the object.
class RecordingSink : public host::log::Sink {
  public:
    struct Record {
        host::log::Level level;
        std::string target;
        std::string message;
    };
    void write(host::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    }
    void flush() override {}
    // Returns a copy taken under the lock, so messages and has can iterate while the logger keeps
    // writing.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages(host::log::Level level) {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    bool has(host::log::Level level, const std::string& message) {
        for (auto& m : messages(level))
            if (m == message) return true;
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs the sink for the object's lifetime and uninstalls it in the destructor.
class InstalledSink {
  public:
    explicit InstalledSink(std::shared_ptr<host::log::Sink> sink,
                           host::log::Level level = host::log::Level::Info) {
        host::log::install(std::move(sink), level);
    }
    ~InstalledSink() { host::log::uninstall(); }
};

// The report of tests/fixtures/probe.sh, split into its sections.
inline const std::filesystem::path kProbe = std::filesystem::path(MORVEX_FIXTURES_DIR) / "probe.sh";

// Filled by parse_probe: one entry per line for args and stdin, the last line of the cwd section,
// and name/value pairs for env.
struct ProbeReport {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> stdin_lines;
    std::map<std::string, std::string> env;
};

inline ProbeReport parse_probe(const std::string& text) {
    ProbeReport r;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        // A header switches the section only when it is one of the four exact names; any other
        // line starting with "--", such as an argument "--verbose", stays data of the current
        // section.
        if (line.rfind("--", 0) == 0 &&
            (line == "--args" || line == "--cwd" || line == "--stdin" || line == "--env")) {
            section = line;
            continue;
        }
        if (section == "--args") {
            r.args.push_back(line);
        } else if (section == "--cwd") {
            r.cwd = line;
        } else if (section == "--stdin") {
            r.stdin_lines.push_back(line);
        } else if (section == "--env") {
            auto eq = line.find('=');
            // Lines without '=' are skipped, the split is at the first '=' so "A=b=c" gives A ->
            // "b=c", and emplace keeps the first value of a repeated name.
            if (eq != std::string::npos) r.env.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return r;
}

// Takes the child by value so the guard kills it on any early failure; stdout is read to its end
// before waiting, so a probe writing more than a pipe holds cannot stall the wait.
inline ProbeReport run_probe(platform::ChildProcess child) {
    ChildGuard guard(child);
    auto out = child.take_stdout();
    EXPECT_TRUE(out.has_value());
    std::string text = read_all(*out);
    auto code = child.wait_for(kDeadline);
    EXPECT_EQ(code, std::optional<std::uint32_t>(0));
    return parse_probe(text);
}

}  // namespace morvex::proctest
