// The log in the real program under Xvfb: a service's output reaches the log file whatever its
// bytes, and a standard output that nobody reads holds up neither the log nor the exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "support/e2e.hpp"
#include "support/process_state.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

// The service's lines in every log file: the text after "[LEVEL] [daemon] ", level included.
std::multiset<std::string> daemon_lines(const fs::path& log_dir) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(log_dir, ec))
        for (auto& line : lines_of(e.path())) {
            auto at = line.find("] [daemon] ");
            auto level = line.rfind('[', at);
            if (at != std::string::npos && level != std::string::npos)
                out.insert(line.substr(level + 1, at - level - 1) + " " + line.substr(at + 11));
        }
    return out;
}

}  // namespace

TEST(Log, StrayBytesAndAStandardOutputThatNobodyReadsLoseNoLine) {
    ServiceProgram run("log", fixture_file("log_e2e_service.js"), "LOG_E2E_RECORD");
    const auto& dir = run.dir;
    const auto& record = run.record;
    const auto log_dir = run.log_file().parent_path();
    const int count = 20000;  // 2 MB on each stream, some 3 MB of log lines on standard output
    run.env["LOG_E2E_LINES"] = std::to_string(count);

    // Standard output is a FIFO that this test holds open and never reads.
    const auto fifo = dir / "stdout";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int never_read = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(never_read, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fifo{never_read};

    Process program({run.exe.string()}, run.env, fifo, dir / "err.txt");
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program.pid(), 180s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");
    // The service got every write through: its readers never stopped.
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "done").size() == 1; }, 180s))
        << read_text(dir / "err.txt");
    const int service = pids_with(record, "done").at(0);
    EXPECT_TRUE(morvex::test::process_running(service));

    // Every line reaches the file; the stray byte is logged as U+FFFD on each stream.
    auto expected = [&] {
        std::multiset<std::string> lines;
        for (const char* tag : {"out", "err"}) {
            const std::string level = tag == std::string("out") ? "INFO " : "WARN ";
            lines.insert(level + tag + " before");
            lines.insert(level + tag + " stray \xEF\xBF\xBD byte");
            for (int i = 0; i < count; ++i) {
                char n[8];
                std::snprintf(n, sizeof n, "%05d", i);
                lines.insert(level + tag + " " + n + " " + std::string(89, 'x'));
            }
            lines.insert(level + tag + " done");
        }
        return lines;
    }();
    ASSERT_TRUE(wait_until([&] { return daemon_lines(log_dir) == expected; }, 120s))
        << daemon_lines(log_dir).size() << " of " << expected.size() << " lines in the log";

    // Closing the window ends the program as usual, with lines still waiting for standard
    // output.
    xd.request_close(*w);
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
    // Told once on standard error that standard output dropped lines.
    std::string err = read_text(dir / "err.txt");
    auto notice = err.find("standard output does not take the log lines");
    EXPECT_NE(notice, std::string::npos) << err;
    EXPECT_EQ(err.find("standard output does not take the log lines", notice + 1),
              std::string::npos)
        << err;
}

TEST(Log, ClosingTheWindowRightAfterTwoBurstsLosesNoLine) {
    ServiceProgram run("log-burst", fixture_file("log_e2e_service.js"), "LOG_E2E_RECORD");
    const auto log_dir = run.log_file().parent_path();
    const int bytes = 15'000'000;  // each burst, on each stream
    const int lines = bytes / 32;
    run.env["LOG_E2E_BURST_BYTES"] = std::to_string(bytes);

    auto program = run.start();
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program->pid(), 180s);
    ASSERT_TRUE(w) << run.err();
    // Closed as soon as the service says that its last write went through: its pipes still
    // hold what the shell has not read yet.
    ASSERT_TRUE(wait_until([&] { return pids_with(run.record, "written").size() == 1; }, 180s, 1ms))
        << run.err();
    xd.request_close(*w);
    auto code = program->wait_exit(120s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0) << run.err();

    // Every line of both bursts in the log files, once, at its stream's level.
    std::map<std::string, std::vector<char>> seen;
    for (const char* key : {"INFO out 1", "INFO out 2", "WARN err 1", "WARN err 2"})
        seen[key].assign(static_cast<std::size_t>(lines), 0);
    long other = 0;
    for (const auto& line : daemon_lines(log_dir)) {
        // "INFO out 1 000000 xxx...", 31 bytes after the level
        auto it = line.size() == 5 + 31 ? seen.find(line.substr(0, 10)) : seen.end();
        if (it == seen.end()) {
            ++other;
            continue;
        }
        const int n = std::atoi(line.substr(11, 6).c_str());
        if (n < lines) ++it->second[static_cast<std::size_t>(n)];
    }
    EXPECT_EQ(other, 0);
    for (const auto& [key, marks] : seen)
        EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), lines) << key;
}
