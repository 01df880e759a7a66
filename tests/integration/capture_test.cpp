// Output capture: the two reader threads, their line rules, the tail of standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "host/facilities/log/log_facility.hpp"
#include "integration/process_support.hpp"
#include "shell/daemon_process.hpp"
#include "support/utf8.hpp"

using namespace morvex;
using host::log::Level;
using morvex::proctest::ChildGuard;
using morvex::proctest::InstalledSink;
using morvex::proctest::kDeadline;
using morvex::proctest::RecordingSink;
using morvex::proctest::spawn_sh;
using morvex::proctest::TempDir;
using morvex::proctest::wait_until;

namespace {

// Copies the lines while holding the tail's lock, so the check compares a snapshot and not a
// container a reader may still be appending to.
std::vector<std::string> tail_lines(shell::DaemonOutputTail& tail) {
    auto g = tail.lock();
    return {g->begin(), g->end()};
}

// The standard-error reader is done once it has given back its reference to the tail.
bool stderr_reader_ended(const std::shared_ptr<shell::DaemonOutputTail>& tail) {
    // A count of 1 means only the caller's reference is left; false if the reader still holds its
    // copy when the wait gives up.
    return wait_until([&] { return tail.use_count() == 1; });
}

// The tail keeps bare lines while the log gets them with the nine-byte "[daemon] " prefix; that
// nine is the 9 in the length checks below.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back("[daemon] " + l);
    return out;
}

// Runs `script` under sh, captures its output, and waits until both readers are done.
struct Captured {
    // Lines of the shared tail after the run; only standard error feeds it.
    std::vector<std::string> tail;
    // Logged standard-output lines, with their prefix.
    std::vector<std::string> info;
    // Logged standard-error lines, with their prefix.
    std::vector<std::string> warn;
};

// The standard-output reader keeps no reference to the tail, so the only sign that it is done is
// its last message, last_stdout_record; an empty one skips that wait, for scripts that write
// nothing to standard output.
Captured capture(const std::string& script, const std::string& last_stdout_record) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh(script);
    ChildGuard guard(child);
    // nullopt means the readers started; they took the child's pipes, which the next two checks
    // confirm.
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
    // Exit status 0 also shows the child never died writing to a pipe whose reader had gone.
    EXPECT_EQ(child.wait_for(kDeadline), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(stderr_reader_ended(tail));
    if (!last_stdout_record.empty()) {
        EXPECT_TRUE(wait_until([&] { return sink->has(Level::Info, last_stdout_record); }));
    }
    Captured c;
    c.tail = tail_lines(*tail);
    c.info = sink->messages(Level::Info);
    c.warn = sink->messages(Level::Warn);
    // Records of both levels carry the target "app_lib".
    for (auto& r : sink->records()) EXPECT_EQ(r.target, "app_lib");
    return c;
}

// Counts the records of each level on their way to the real sink, so that a test knows when
// both readers have handed over everything.
class CountingSink : public host::log::Sink {
  public:
    explicit CountingSink(std::shared_ptr<host::log::Sink> next) : next_(std::move(next)) {}
    // Forwards first and counts afterwards, so once a count reaches its target every counted
    // message has already reached next_.
    void write(Level level, std::string_view target, std::string_view message) override {
        next_->write(level, target, message);
        (level == Level::Info ? info : warn).fetch_add(1);
    }
    // A batch adds as many as it has messages, so batched and single writes add up the same.
    void write_many(Level level, std::string_view target, std::string_view prefix,
                    std::span<const std::string_view> messages) override {
        next_->write_many(level, target, prefix, messages);
        (level == Level::Info ? info : warn).fetch_add(static_cast<long>(messages.size()));
    }
    void flush() override { next_->flush(); }
    // Every level other than Info counts as warn.
    std::atomic<long> info{0}, warn{0};

  private:
    std::shared_ptr<host::log::Sink> next_;
};

}  // namespace

TEST(DaemonCapture, LineEndsAndLineContents) {
    struct Case {
        const char* name;
        std::string printf_arg;  // written to standard error
        std::vector<std::string> lines;
    };
    const std::string long_line(20000, 'L');
    // The rules the cases pin down: one LF or one CRLF ends a line, so "c\r\r\n" keeps "c\r"; a
    // last line with no LF keeps its "\r"; empty output gives no line; 8191 'a' put the first byte
    // of the two-byte character at byte 8192, so it straddles that boundary.
    const Case cases[] = {
        {"crlf and lf lose their end", "'a\\r\\nb\\n'", {"a", "b"}},
        {"cr cr lf keeps one cr", "'c\\r\\r\\n'", {"c\r"}},
        {"empty line is kept", "'x\\n\\ny\\n'", {"x", "", "y"}},
        {"last line without line feed", "'one\\nlast\\r'", {"one", "last\r"}},
        {"multi-byte text",
         "'\\303\\251\\342\\202\\254\\360\\237\\230\\200\\n'",
         {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
        {"line longer than the buffer", "'%s\\n' " + long_line, {long_line}},
        {"character split by the end of a read",
         "'%s\\303\\251\\n' " + std::string(8191, 'a'),
         {std::string(8191, 'a') + "\xc3\xa9"}},
        {"nothing at all", "''", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These scripts write only to standard error, so there is no standard-output record to
        // wait for.
        auto got = capture("printf " + c.printf_arg + " >&2", "");
        EXPECT_EQ(got.tail, c.lines);
        // Each kept line is also logged at Warn, in the same order.
        EXPECT_EQ(got.warn, with_prefix(c.lines));
        EXPECT_TRUE(got.info.empty());
    }
}

TEST(DaemonCapture, LinesLongerThanTheCapAreLoggedInPiecesCutBetweenCharacters) {
    constexpr std::size_t C = shell::DAEMON_LOG_LINE_CAP;
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    auto a = [](std::size_t n) { return std::string(n, 'a'); };
    auto times = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // sh that writes n times 'a' to standard error.
    auto as = [](std::size_t n) {
        // n NUL bytes from /dev/zero, turned into 'a' by tr, make a line of exactly n bytes
        // without a shell argument that long.
        return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a >&2; ";
    };
    // One line of 2C+5 bytes of repeated digits; ten below rebuilds the same text so that its
    // slices of C, C and 5 bytes are the expected pieces.
    const std::string digits = "yes 0123456789 | tr -d '\\n' | head -c " +
                               std::to_string(2 * C + 5) + " >&2; printf '\\n' >&2; ";
    std::string ten;
    while (ten.size() < 2 * C + 5) ten += "0123456789";
    ten.resize(2 * C + 5);
    struct Case {
        const char* name;
        std::string script;  // the line to standard error; "after" follows it
        std::vector<std::string> pieces;
    };
    // A cut falls at C bytes, moved back to a character boundary: with C-1 'a' a two-byte
    // character would straddle it, so the first piece stops at C-1 and the character opens the
    // next; an LF or CRLF right at the cap is removed first and leaves one piece; a CR inside the
    // line stays.
    const Case cases[] = {
        {"exactly the cap", as(C) + "printf '\\n' >&2; ", {a(C)}},
        {"the cap and a crlf", as(C) + "printf '\\r\\n' >&2; ", {a(C)}},
        {"one past the cap", as(C + 1) + "printf '\\n' >&2; ", {a(C), "a"}},
        {"one past the cap and a crlf", as(C + 1) + "printf '\\r\\n' >&2; ", {a(C), "a"}},
        {"a cr that is not the line end stays at the cut",
         as(C - 1) + "printf '\\rb\\n' >&2; ",
         {a(C - 1) + "\r", "b"}},
        {"two-byte character across the cap",
         as(C - 1) + "printf '\\303\\251\\n' >&2; ",
         {a(C - 1), "\xc3\xa9"}},
        {"four-byte character across the cap",
         as(C - 2) + "printf '\\360\\237\\230\\200z\\n' >&2; ",
         {a(C - 2), "\xf0\x9f\x98\x80z"}},
        {"three pieces in their order",
         digits,
         {ten.substr(0, C), ten.substr(C, C), ten.substr(2 * C)}},
        {"truncated sequence at the cut",
         as(C - 1) + "printf '\\342\\202b\\n' >&2; ",
         {a(C - 1), r + "b"}},
        {"repairs that pass the cap",
         "head -c " + std::to_string(C + 1) +
             " /dev/zero | tr '\\0' '\\377' >&2; printf '\\n' >&2; ",
         {times(r, C / 3), times(r, C / 3), times(r, C / 3), r, r}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = capture(c.script + "printf 'after\\n' >&2", "");
        std::vector<std::string> expected = c.pieces;
        expected.push_back("after");
        EXPECT_EQ(got.warn, with_prefix(expected));
        // 9 is the prefix, so a logged piece is at most the cap plus "[daemon] ".
        for (const auto& m : got.warn) EXPECT_LE(m.size(), 9 + C);
        // The tail keeps the line once: its first piece, marked when it goes on.
        const std::string first = c.pieces.front() + (c.pieces.size() > 1 ? "\u2026" : "");
        EXPECT_EQ(got.tail, (std::vector<std::string>{first, "after"}));
    }

    // A last line without a line feed keeps its "\r", in its last piece.
    auto got = capture(as(C + 2) + "printf '\\r' >&2", "");
    // C+2 'a' and a final CR: the first piece takes C bytes, and the last, "aa\r", keeps the CR
    // because no LF ends the line.
    EXPECT_EQ(got.warn, with_prefix({a(C), "aa\r"}));
}

TEST(DaemonCapture, InvalidUtf8IsReplacedAndTheReaderGoesOn) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* name;
        std::string bad;     // printf escapes of the offending line
        std::string logged;  // that line as it is logged and kept
        bool last = false;   // the stream ends with it, without a line feed
    };
    // Repairs as the cases fix them: overlong "\300\257" gives two replacements, a surrogate
    // three, a value above U+10FFFF four, a truncated three-byte start only one.
    const Case cases[] = {
        {"stray bytes", "\\377\\376 bad", r + r + " bad"},
        {"overlong slash", "\\300\\257", r + r},
        {"surrogate", "\\355\\240\\200", r + r + r},
        {"above U+10FFFF", "\\364\\220\\200\\200", r + r + r + r},
        {"truncated sequence", "ab\\342\\202", "ab" + r},
        {"valid text around it", "\\303\\251\\377\\342\\202\\254", "\xc3\xa9" + r + "\xe2\x82\xac"},
        {"last line without line feed", "end\\377", "end" + r, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text goes to both streams; unless the case ends the stream, "later" follows the
        // bad line, so each reader must go on past it.
        const std::string text = "'ok\\n" + c.bad + (c.last ? "'" : "\\nlater\\n'");
        // The standard-output wait targets that text's last line: "later", or the bad line itself
        // when it ends the stream.
        auto got = capture("printf " + text + " >&2; printf " + text,
                           "[daemon] " + (c.last ? c.logged : std::string("later")));
        std::vector<std::string> lines = {"ok", c.logged};
        if (!c.last) lines.push_back("later");
        EXPECT_EQ(got.tail, lines);
        EXPECT_EQ(got.warn, with_prefix(lines));
        // Standard output gets the same repair and line rules, logged at Info.
        EXPECT_EQ(got.info, with_prefix(lines));
    }
}

TEST(DaemonCapture, ServiceThatWritesAStrayByteKeepsRunningAndBeingLogged) {
    // After the byte each stream gets far more than a pipe holds: had its reader stopped, the
    // child would die of SIGPIPE instead of ending with 0 (capture checks that).
    const std::string after = "yes 'after the stray byte' | head -n 20000";
    auto got = capture("printf 'before\\n\\377 stray\\n' >&2; " + after + " >&2; " +
                           "printf 'before\\n\\377 stray\\n'; " + after + "; echo done",
                       "[daemon] done");
    // The 0xFF becomes U+FFFD and the rest of the line is kept.
    const std::string stray = "[daemon] \xEF\xBF\xBD stray";
    for (auto* logged : {&got.warn, &got.info}) {
        // Both leading lines and the 20000 repeats must be there; standard output also adds
        // "done".
        ASSERT_GE(logged->size(), 2u + 20000u);
        EXPECT_EQ((*logged)[0], "[daemon] before");
        EXPECT_EQ((*logged)[1], stray);
        EXPECT_EQ(std::count(logged->begin(), logged->end(), "[daemon] after the stray byte"),
                  20000);
    }
    EXPECT_EQ(got.info.back(), "[daemon] done");
    // The tail takes only standard error, so its newest line is the last repeat, not "done".
    EXPECT_EQ(got.tail.back(), "after the stray byte");
}

TEST(DaemonCapture, StdoutIsLoggedAtInfoAndNeverReachesTheTail) {
    // The last line has no LF yet is logged when the stream ends; the empty middle line logs as
    // the bare prefix.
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
    // The 60-line limit holds for the tail only; every line is still logged.
    EXPECT_EQ(got.warn.size(), 1000u);
    EXPECT_EQ(got.warn.back(), "[daemon] line 1000");
}

TEST(DaemonCapture, RejectedLevelLogsNothingButStillKeepsTheTail) {
    auto sink = std::make_shared<RecordingSink>();
    // The installed threshold is Error, so this test's Info and Warn records never reach the sink.
    InstalledSink installed(sink, Level::Error);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh("printf 'o\\n'; printf 'e\\n' >&2");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(kDeadline), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(stderr_reader_ended(tail));
    // The tail is filled whatever the log level, and from standard error only.
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"e"}));
    EXPECT_TRUE(sink->records().empty());
}

TEST(DaemonCapture, PoisonedTailDropsTheLineButLogsIt) {
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    // Throwing while the lock guard is alive poisons the tail; "before" went in first and stays.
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
    // A poisoned tail takes no more lines, yet the reader still logs each line and runs to end of
    // stream.
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"before"}));
    EXPECT_EQ(sink->messages(Level::Warn),
              (std::vector<std::string>{"[daemon] e1", "[daemon] e2"}));
}

TEST(DaemonCapture, HandleWithoutPipesStartsNothingAndReleasesTheTail) {
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    auto child = spawn_sh("exit 0");
    ChildGuard guard(child);
    // Taking both pipe ends leaves capture nothing to read.
    child.take_stdout();
    child.take_stderr();
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    // No reader started, so no copy of the tail stayed behind.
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
    // Two holders: the test, and the standard-error reader, still blocked on the running child.
    EXPECT_EQ(tail.use_count(), 2);
    // Ending the child closes the last writers of the pipes, so both reads reach end of stream and
    // the readers return without being told.
    EXPECT_EQ(child.terminate(), std::nullopt);
    EXPECT_TRUE(stderr_reader_ended(tail));
    EXPECT_EQ(tail_lines(*tail), (std::vector<std::string>{"started"}));
}

TEST(DaemonCapture, ChildWritingFiftyMegabytesToEachStreamNeverBlocks) {
    // Counts instead of keeping a million records.
    struct CountingSink : host::log::Sink {
        std::atomic<long> info{0}, warn{0};
        void write(Level level, std::string_view, std::string_view message) override {
            // 9 + 99 is the prefix and a line's 99 'o'; a piece of any other size is not counted,
            // so a count reaches its target only if every line arrived whole.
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
    // Standard output is written in the background and standard error in front, so both pipes fill
    // at once; a reader that stalled would leave its pipe full and the child blocked.
    auto child = spawn_sh("yes " + line + " | head -c " + std::to_string(bytes) + " & yes " + line +
                          " | head -c " + std::to_string(bytes) + " >&2; wait");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::minutes(5)), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(stderr_reader_ended(tail));
    // Standard output gets a wait of its own, since its reader has no tail reference to show it is
    // done.
    EXPECT_TRUE(wait_until([&] { return sink->info.load() == bytes / 100; }));
    EXPECT_EQ(sink->warn.load(), bytes / 100);
    // The tail holds its 60 lines and no more.
    EXPECT_EQ(tail_lines(*tail).size(), 60u);
}

TEST(DaemonCapture, BurstThroughTheRealFileSinkLosesNoLine) {
    TempDir tmp;
    // A clock that stands still: every rotation of the burst falls in the same second.
    const auto second = std::chrono::system_clock::from_time_t(1801663509);
    host::logging::Clock clock = [second] { return second; };
    // Files rotate at 20,000,000 bytes, the limit checked on every file below.
    auto file = std::make_unique<host::logging::RotatingLogFile>(tmp.path(), "Morvex", 20'000'000,
                                                                 8, clock);
    ASSERT_EQ(file->open(), std::nullopt);
    // Counting in front of the file sink lets the test tell when every line has been handed to it.
    auto counting = std::make_shared<CountingSink>(
        std::make_shared<host::logging::LogSink>(std::move(file), false, clock));
    InstalledSink installed(counting);
    auto tail = std::make_shared<shell::DaemonOutputTail>();

    // Numbered lines of 1,000 bytes: 100 MB on standard output, 50 MB on standard error.
    const int out_lines = 100'000, err_lines = 50'000;
    auto lines_of = [](const char* tag, int count) {
        // pad is 986 spaces turned into 'x'; with the three-letter tag, two spaces, eight digits
        // and the line feed each line is 1,000 bytes.
        return std::string("awk 'BEGIN { pad = sprintf(\"%986s\", \"\"); gsub(/ /, \"x\", pad); ") +
               "for (i = 0; i < " + std::to_string(count) + "; i++) printf \"" + tag +
               " %08d %s\\n\", i, pad }'";
    };
    auto child =
        spawn_sh(lines_of("out", out_lines) + " & " + lines_of("err", err_lines) + " >&2; wait");
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::minutes(5)), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(wait_until(
        [&] { return counting->info.load() == out_lines && counting->warn.load() == err_lines; },
        std::chrono::minutes(5)));
    // Flushes so that the files hold every record before they are read.
    counting->flush();

    // Every line in the files once, at its level; no file past the limit.
    std::vector<char> seen_out(out_lines, 0), seen_err(err_lines, 0);
    long other = 0;
    std::set<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
        files.insert(e.path().filename().string());
        EXPECT_LE(e.file_size(), 20'000'000u) << e.path();
        std::ifstream in(e.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            // The message follows "] [daemon] ", eleven bytes; a line of ours leaves exactly 999
            // bytes after it.
            auto at = line.find("] [daemon] ");
            if (at == std::string::npos || line.size() != at + 11 + 999) {
                ++other;
                continue;
            }
            // rest is the tag, its space and the eight digits; substr(4, 8) is the number.
            std::string_view rest(line.data() + at + 11, 12);
            int n = std::stoi(std::string(rest.substr(4, 8)));
            const bool out = rest.substr(0, 4) == "out ";
            // The five bytes before the match tell the level, "[INFO" or "[WARN".
            const bool info = line.compare(at - 5, 5, "[INFO") == 0;
            const bool warn = line.compare(at - 5, 5, "[WARN") == 0;
            // A line counts toward seen by its number only with the right tag and level; anything
            // else counts as other.
            if (out && info && n < out_lines)
                ++seen_out[static_cast<std::size_t>(n)];
            else if (rest.substr(0, 4) == "err " && warn && n < err_lines)
                ++seen_err[static_cast<std::size_t>(n)];
            else
                ++other;
        }
    }
    EXPECT_EQ(other, 0);
    // A count other than 1 means a line was missing or written twice.
    auto missing_or_twice = [](const std::vector<char>& seen) {
        return std::count_if(seen.begin(), seen.end(), [](char c) { return c != 1; });
    };
    EXPECT_EQ(missing_or_twice(seen_out), 0);
    EXPECT_EQ(missing_or_twice(seen_err), 0);
    // Some 157 MB in 20 MB files: seven rotations within the one second, each in a file of its
    // own that still ends in .bak and so is never pruned.
    const std::string r = "Morvex_2027-02-03_14-05-09.log";
    // The current file keeps the plain name; each rotated file gets one more suffix on a shared
    // timestamped name.
    EXPECT_EQ(files, (std::set<std::string>{"Morvex.log", r, r + ".bak", r + ".1.bak", r + ".2.bak",
                                            r + ".3.bak", r + ".4.bak", r + ".5.bak"}));
}

namespace {

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    // -1 when the field is absent.
    return -1;
}

}  // namespace

TEST(DaemonCapture, AGigabyteLineTakesLittleMemoryAndEveryFileKeepsTheRotationSize) {
    TempDir tmp;
    constexpr std::uint64_t kRotation = 20'000'000;
    auto file = std::make_unique<host::logging::RotatingLogFile>(tmp.path(), "Morvex", kRotation, 8,
                                                                 host::logging::Clock{});
    ASSERT_EQ(file->open(), std::nullopt);
    auto sink =
        std::make_shared<host::logging::LogSink>(std::move(file), false, host::logging::Clock{});
    InstalledSink installed(sink);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    // Resident size before the run; VmHWM afterwards is the peak, so short-lived buffers count as
    // growth too.
    const long rss_before = status_kib("VmRSS");

    // One line a little under a gigabyte, written from one buffer: runs of 4,094 'a' and a "€",
    // so that the cuts, 64 KiB apart, now and then fall inside a character. Then a line of the
    // usual kind.
    const std::string unit = std::string(4094, 'a') + "\u20ac";
    // Only whole units that fit in 2^30 bytes are written, so the line ends on a complete
    // character.
    const long units = (1L << 30) / static_cast<long>(unit.size());
    platform::SpawnOptions o;
    o.program = "/usr/bin/node";
    o.args = {"-e", "process.stdout.write(Buffer.alloc(" +
                        std::to_string(units * static_cast<long>(unit.size())) + ", '" + unit +
                        "')); process.stdout.write('\\nafter the long line\\n');"};
    auto child = morvex::proctest::spawn_or_die(o);
    ChildGuard guard(child);
    EXPECT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::minutes(5)), std::optional<std::uint32_t>(0));
    const std::string after = "[daemon] after the long line\n";
    // Flushes, then reads only the last bytes of the current file, which may be large; that line
    // is written after every piece of the long one.
    auto ends_with_after = [&] {
        sink->flush();
        const std::string current = tmp.path() / "Morvex.log";
        std::ifstream in(current, std::ios::binary | std::ios::ate);
        const auto size = static_cast<long>(in.tellg());
        if (size < static_cast<long>(after.size())) return false;
        in.seekg(size - static_cast<long>(after.size()));
        std::string end(after.size(), '\0');
        in.read(end.data(), static_cast<std::streamsize>(end.size()));
        return end == after;
    };
    ASSERT_TRUE(wait_until(ends_with_after, std::chrono::minutes(5)));

#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory aside for a while, so only a plain build can tell.
    const long growth_kib = status_kib("VmHWM") - rss_before;
    // Under 64 MiB against a line of a gigabyte: neither reader nor sink may hold the whole line.
    EXPECT_LT(growth_kib, 64 * 1024) << "the reader and the sink grew by " << growth_kib << " KiB";
#else
    (void)rss_before;
#endif
    // Every record of the line in the files that are kept: at most the cap, well-formed, and
    // with no U+FFFD that a cut inside a character would have made.
    constexpr std::size_t kCap = shell::DAEMON_LOG_LINE_CAP;
    long pieces = 0, bad = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
        // A file may pass the rotation size by at most the cap.
        EXPECT_LE(e.file_size(), kRotation + kCap) << e.path();
        std::ifstream in(e.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("] [daemon] ");
            // Records of other sources and the "after" line are skipped.
            if (at == std::string::npos || line.compare(at + 11, 5, "after") == 0) continue;
            std::string_view piece(line.data() + at + 11, line.size() - at - 11);
            // A sound piece is non-empty, within the cap, valid UTF-8 and free of U+FFFD.
            const bool whole = !piece.empty() && piece.size() <= kCap &&
                               support::is_valid_utf8(piece) &&
                               piece.find("\xEF\xBF\xBD") == std::string_view::npos;
            ++(whole ? pieces : bad);
        }
    }
    EXPECT_EQ(bad, 0);
    // At least one piece must be found, so a run that logged nothing cannot pass.
    EXPECT_GT(pieces, 0);
}
