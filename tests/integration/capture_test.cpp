// Output capture: the two reader threads, their line rules, the tail of standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "integration/process_support.hpp"
#include "shell/daemon_process.hpp"

using namespace morvex;
using host::log::Level;
using morvex::proctest::ChildGuard;
using morvex::proctest::InstalledSink;
using morvex::proctest::kDeadline;
using morvex::proctest::RecordingSink;
using morvex::proctest::spawn_sh;
using morvex::proctest::wait_until;

namespace {

std::vector<std::string> tail_lines(shell::DaemonOutputTail& tail) {
    auto g = tail.lock();
    return {g->begin(), g->end()};
}

// The standard-error reader is done once it has given back its reference to the tail.
bool stderr_reader_ended(const std::shared_ptr<shell::DaemonOutputTail>& tail) {
    return wait_until([&] { return tail.use_count() == 1; });
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back("[daemon] " + l);
    return out;
}

// Runs `script` under sh, captures its output, and waits until both readers are done.
struct Captured {
    std::vector<std::string> tail;
    std::vector<std::string> info;
    std::vector<std::string> warn;
};

Captured capture(const std::string& script, const std::string& last_stdout_record) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh(script);
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
    EXPECT_EQ(child.wait_for(kDeadline), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(stderr_reader_ended(tail));
    if (!last_stdout_record.empty()) {
        EXPECT_TRUE(wait_until([&] { return sink->has(Level::Info, last_stdout_record); }));
    }
    Captured c;
    c.tail = tail_lines(*tail);
    c.info = sink->messages(Level::Info);
    c.warn = sink->messages(Level::Warn);
    for (auto& r : sink->records()) EXPECT_EQ(r.target, "app_lib");
    return c;
}

}  // namespace

TEST(DaemonCapture, LineEndsAndLineContents) {
    struct Case {
        const char* name;
        std::string printf_arg;  // written to standard error
        std::vector<std::string> lines;
    };
    const std::string long_line(20000, 'L');
    const Case cases[] = {
        {"crlf and lf lose their end", "'a\\r\\nb\\n'", {"a", "b"}},
        {"cr cr lf keeps one cr", "'c\\r\\r\\n'", {"c\r"}},
        {"empty line is kept", "'x\\n\\ny\\n'", {"x", "", "y"}},
        {"last line without line feed", "'one\\nlast\\r'", {"one", "last\r"}},
        {"multi-byte text",
         "'\\303\\251\\342\\202\\254\\360\\237\\230\\200\\n'",
         {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
        {"line longer than the buffer", "'%s\\n' " + long_line, {long_line}},
        {"nothing at all", "''", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = capture("printf " + c.printf_arg + " >&2", "");
        EXPECT_EQ(got.tail, c.lines);
        EXPECT_EQ(got.warn, with_prefix(c.lines));
        EXPECT_TRUE(got.info.empty());
    }
}

TEST(DaemonCapture, InvalidUtf8EndsOnlyThatReader) {
    struct Case {
        const char* name;
        std::string bad;  // printf escapes of the offending line
    };
    const Case cases[] = {
        {"stray continuation byte", "\\377\\376 bad"},
        {"overlong slash", "\\300\\257"},
        {"surrogate", "\\355\\240\\200"},
        {"above U+10FFFF", "\\364\\220\\200\\200"},
        {"truncated sequence", "ab\\342\\202"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard output goes on after standard error's reader has given up.
        auto got =
            capture("printf 'ok\\n" + c.bad + "\\nlater\\n' >&2; printf 'out\\n'", "[daemon] out");
        EXPECT_EQ(got.tail, (std::vector<std::string>{"ok"}));
        EXPECT_EQ(got.warn, (std::vector<std::string>{"[daemon] ok"}));
        EXPECT_EQ(got.info, (std::vector<std::string>{"[daemon] out"}));
    }
    // The same on standard output: earlier lines stay logged, later ones are not read. The
    // child learns that nobody reads any more when its writes fail, and then says so.
    auto got = capture(
        "printf 'first\\n\\377\\n'; trap '' PIPE; while printf 'more\\n' 2>/dev/null; do :; "
        "done; printf 'stdout closed\\n' >&2",
        "");
    EXPECT_EQ(got.info, (std::vector<std::string>{"[daemon] first"}));
    EXPECT_EQ(got.tail, (std::vector<std::string>{"stdout closed"}));
}

TEST(DaemonCapture, StdoutIsLoggedAtInfoAndNeverReachesTheTail) {
    auto got = capture("printf 'out1\\n\\nout2'", "[daemon] out2");
    EXPECT_EQ(got.info, (std::vector<std::string>{"[daemon] out1", "[daemon] ", "[daemon] out2"}));
    EXPECT_TRUE(got.tail.empty());
    EXPECT_TRUE(got.warn.empty());
}

TEST(DaemonCapture, TailKeepsTheNewestSixtyLinesInOrder) {
    auto got = capture("i=1; while [ $i -le 1000 ]; do echo \"line $i\" >&2; i=$((i+1)); done", "");
    std::vector<std::string> expected;
    for (int i = 941; i <= 1000; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(got.tail, expected);
    EXPECT_EQ(got.warn.size(), 1000u);
    EXPECT_EQ(got.warn.back(), "[daemon] line 1000");
}

TEST(DaemonCapture, RejectedLevelLogsNothingButStillKeepsTheTail) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink, Level::Error);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh("printf 'o\\n'; printf 'e\\n' >&2");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(kDeadline), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(stderr_reader_ended(tail));
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"e"}));
    EXPECT_TRUE(sink->records().empty());
}

TEST(DaemonCapture, PoisonedTailDropsTheLineButLogsIt) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    try {
        auto g = tail->lock();
        g->push_back("before");
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(tail->is_poisoned());
    auto child = spawn_sh("printf 'e1\\ne2\\n' >&2");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    ASSERT_TRUE(stderr_reader_ended(tail));
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"before"}));
    EXPECT_EQ(sink->messages(Level::Warn),
              (std::vector<std::string>{"[daemon] e1", "[daemon] e2"}));
}

TEST(DaemonCapture, HandleWithoutPipesStartsNothingAndReleasesTheTail) {
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh("exit 0");
    ChildGuard guard(child);
    child.take_stdout();
    child.take_stderr();
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(tail.use_count(), 1);
}

TEST(DaemonCapture, ReadersOfATerminatedChildEndByThemselves) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    // The line tells that the child runs; exec leaves no other holder of the pipes.
    auto child = spawn_sh("echo started >&2; echo started; exec sleep 1000");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        return sink->has(Level::Warn, "[daemon] started") &&
               sink->has(Level::Info, "[daemon] started");
    }));
    EXPECT_EQ(tail.use_count(), 2);
    EXPECT_EQ(child.terminate(), std::nullopt);
    EXPECT_TRUE(stderr_reader_ended(tail));
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"started"}));
}

TEST(DaemonCapture, ChildWritingFiftyMegabytesToEachStreamNeverBlocks) {
    // Counts instead of keeping a million records.
    struct CountingSink : host::log::Sink {
        std::atomic<long> info{0}, warn{0};
        void write(Level level, std::string_view, std::string_view message) override {
            if (message.size() != 9 + 99) return;
            (level == Level::Info ? info : warn).fetch_add(1);
        }
        void flush() override {}
    };
    auto sink = std::make_shared<CountingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    const long bytes = 50L * 1024 * 1024;  // 100-byte lines: 524,288 on each stream
    const std::string line(99, 'o');
    auto child = spawn_sh("yes " + line + " | head -c " + std::to_string(bytes) + " & yes " + line +
                          " | head -c " + std::to_string(bytes) + " >&2; wait");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::minutes(5)), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(stderr_reader_ended(tail));
    EXPECT_TRUE(wait_until([&] { return sink->info.load() == bytes / 100; }));
    EXPECT_EQ(sink->warn.load(), bytes / 100);
    EXPECT_EQ(tail_lines(*tail).size(), 60u);
}
