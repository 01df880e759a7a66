// The log facility: line format, the log file's rotation and pruning, concurrent writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "context/context.hpp"
#include "host/facilities/log/log_facility.hpp"
#include "host/headless/headless.hpp"

using namespace morvex;
using namespace morvex::host::logging;
using host::log::Level;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

using TempDir = morvex::test::TempDir;

// 2027-02-03 14:05:09 UTC plus `seconds`.
system_clock::time_point at(int seconds = 0) {
    // Returns the fixed base instant plus an offset, so every test sees the same formatted
    // timestamp and the same rotated file name; at(1) is one second later, which changes only the
    // seconds field of a rotated name.
    return system_clock::from_time_t(1801663509) + std::chrono::seconds(seconds);
}

// Clock whose time a test can move. The Clock it hands out captures the shared_ptr, so assigning
// *now later changes what an already built RotatingLogFile sees at its next rotation.
struct TestClock {
    std::shared_ptr<system_clock::time_point> now =
        std::make_shared<system_clock::time_point>(at());
    Clock clock() const {
        // Copying the shared pointer into the lambda keeps the time point alive even if the
        // TestClock goes away before the Clock.
        auto p = now;
        return [p] { return *p; };
    }
};

// Reads the whole file in binary mode, so line feeds are compared byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes a file of exactly `size` bytes. One byte is written, the temporary stream is closed at the
// end of the statement, and resize_file then grows or shrinks the file, so a size of 0 gives an
// empty file.
void make_file(const fs::path& p, std::uintmax_t size) {
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, size);
}

// Polls `done` every 5 ms for up to 60 s of steady time. After the deadline it makes one last
// check, so a condition that turns true at the very end still counts.
bool wait_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A line of the standard-output test, "...[app_lib][INFO] t<thread> n<i><a|b> " and 100 times
// the thread's letter: its thread and its place in that thread's order (2i, or 2i+1 for b).
struct Written {
    // The single digit after " t" in the line, so 0 to 9.
    int thread;
    // Place in the writing thread's sequence. Record i gives 2i for its "a" line and 2i+1 for its
    // "b" line, so a reader expects 0, 1, 2, ... from each thread.
    int order;
};
// Returns nullopt for any line not of exactly the expected shape, including a filler of the wrong
// letter or length, so a torn or mixed line fails the parse. Example: "... t2 n7b " followed by
// 100 'c' gives thread 2, order 15.
std::optional<Written> parse_written(const std::string& line) {
    const std::string start = "][app_lib][INFO] t";
    auto at = line.find(start);
    // The line must start with the '[' of the date field and must hold the marker; the text
    // between them is not checked here.
    if (line.empty() || line[0] != '[' || at == std::string::npos) return std::nullopt;
    std::size_t p = at + start.size();
    // Room is needed for one digit plus " n", so only single-digit thread numbers are accepted.
    if (p + 3 > line.size() || !std::isdigit(static_cast<unsigned char>(line[p])) ||
        line.compare(p + 1, 2, " n") != 0)
        return std::nullopt;
    const int thread = line[p] - '0';
    // Skips the thread digit and " n" to reach the record number.
    p += 3;
    int i = 0;
    const std::size_t digits = p;
    for (; p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])); ++p)
        i = i * 10 + (line[p] - '0');
    // At least one digit must follow, then 'a' or 'b', a space, and exactly 100 copies of the
    // thread's letter ('a' + thread), with nothing after them.
    if (p == digits || p + 2 > line.size() || (line[p] != 'a' && line[p] != 'b') ||
        line[p + 1] != ' ' ||
        line.substr(p + 2) != std::string(100, static_cast<char>('a' + thread)))
        return std::nullopt;
    return Written{thread, 2 * i + (line[p] == 'b' ? 1 : 0)};
}

// Returns the bare file names in `dir`, sorted, so a test can compare the whole folder content as
// one set.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

// A record is one line: date and time in brackets, the target, the level name, a space, the
// message and a line feed.
TEST(LogLine, Format) {
    EXPECT_EQ(format_log_line(Level::Info, "app_lib", "[shell] daemon port = 41900", at()),
              "[2027-02-03][14:05:09][app_lib][INFO] [shell] daemon port = 41900\n");
    struct Case {
        Level level;
        const char* name;
    };
    const Case cases[] = {{Level::Error, "ERROR"},
                          {Level::Warn, "WARN"},
                          {Level::Info, "INFO"},
                          {Level::Debug, "DEBUG"},
                          {Level::Trace, "TRACE"}};
    // An empty message still gets the space after the level and the closing line feed.
    for (auto& c : cases)
        EXPECT_EQ(format_log_line(c.level, "morvex_host", "", at()),
                  std::string("[2027-02-03][14:05:09][morvex_host][") + c.name + "] \n");
    // Two-digit fields are padded, the date is UTC, fractions of a second are cut off.
    auto early = system_clock::from_time_t(946688461) + std::chrono::milliseconds(999);
    // With 999 ms added, rounding would give 01:01:02. The expected 01:01:01 shows that the
    // fraction is cut off.
    EXPECT_EQ(format_log_line(Level::Warn, "t", "m", early), "[2000-01-01][01:01:01][t][WARN] m\n");
    // A rotated name joins the base name, the date and the time with underscores and hyphens and
    // keeps the .log extension. It changes only when the clock's second changes.
    EXPECT_EQ(rotated_file_name("Morvex", at()), "Morvex_2027-02-03_14-05-09.log");
}

// A current file already at the limit is rotated by open itself. The size counter starts at zero,
// the first line lands in a fresh file, and the old content keeps its full size under the rotated
// name.
TEST(LogFile, AtTheLimitAtStartRotatesBeforeTheFirstLine) {
    TempDir tmp;
    TestClock clock;
    make_file(tmp.path() / "Morvex.log", 20'000'000);
    RotatingLogFile f(tmp.path(), "Morvex", 20'000'000, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(names(tmp.path()),
              (std::set<std::string>{"Morvex.log", "Morvex_2027-02-03_14-05-09.log"}));
    EXPECT_EQ(fs::file_size(tmp.path() / "Morvex_2027-02-03_14-05-09.log"), 20'000'000u);
    ASSERT_EQ(f.write("first\n"), std::nullopt);
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "first\n");
}

// The limit is inclusive. A write that makes the size exactly equal to the limit stays in the
// file. Only a write that would pass the limit rotates first: 19,999,999 + 1 = 20,000,000 stays,
// and "next" would make 20,000,005, so it starts a new file.
TEST(LogFile, BelowTheLimitTheLineThatWouldPassItRotates) {
    TempDir tmp;
    TestClock clock;
    make_file(tmp.path() / "Morvex.log", 19'999'999);
    RotatingLogFile f(tmp.path(), "Morvex", 20'000'000, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"Morvex.log"}));
    ASSERT_EQ(f.write("\n"), std::nullopt);  // exactly reaches the limit: no rotation
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"Morvex.log"}));
    EXPECT_EQ(f.size(), 20'000'000u);
    ASSERT_EQ(f.write("next\n"), std::nullopt);
    EXPECT_EQ(names(tmp.path()),
              (std::set<std::string>{"Morvex.log", "Morvex_2027-02-03_14-05-09.log"}));
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "next\n");
}

// An empty current file does not rotate, so a 30-byte line is written whole under a 10-byte limit.
// The next line would pass the limit, so the long line moves to the rotated name first.
TEST(LogFile, LineLongerThanTheLimitIsWrittenWholeAndTheNextRotates) {
    TempDir tmp;
    TestClock clock;
    RotatingLogFile f(tmp.path(), "Morvex", 10, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    ASSERT_EQ(f.write("a line of more than ten bytes\n"), std::nullopt);
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "a line of more than ten bytes\n");
    ASSERT_EQ(f.write("b\n"), std::nullopt);
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "b\n");
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log"),
              "a line of more than ten bytes\n");
}

// Pruning keeps the eight newest rotated files, judged by the time in the name, not by the order
// of creation. Only names of the form base_time.log count, so the .bak file and the file with
// another base name stay.
TEST(LogFile, NineRotatedAtStartLeaveEightAndStayEightAfterARotation) {
    TempDir tmp;
    TestClock clock;
    std::vector<std::string> rotated;
    for (int day = 1; day <= 9; ++day) {
        // Made in an order that is not the order of the names.
        char name[64];
        // Day 1 makes the newest name and day 9 the oldest, so the file that must be pruned is the
        // one made last.
        std::snprintf(name, sizeof name, "Morvex_2026-11-%02d_08-00-00.log", 10 - day);
        rotated.push_back(name);
        make_file(tmp.path() / name, 5);
    }
    make_file(tmp.path() / "Morvex_2026-10-01_00-00-00.log.bak", 5);
    make_file(tmp.path() / "Other_2020-01-01_00-00-00.log", 5);
    make_file(tmp.path() / "Morvex.log", 0);
    RotatingLogFile f(tmp.path(), "Morvex", 10, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    auto after_open = names(tmp.path());
    EXPECT_EQ(after_open.count("Morvex_2026-11-01_08-00-00.log"), 0u);
    EXPECT_EQ(after_open.size(), 8u + 3u);  // eight rotated, the .bak, the other, the current
    EXPECT_EQ(after_open.count("Morvex_2026-10-01_00-00-00.log.bak"), 1u);
    EXPECT_EQ(after_open.count("Other_2020-01-01_00-00-00.log"), 1u);

    // Eleven bytes go whole into the empty file even though they pass the limit of 10. The next
    // line then rotates, and pruning removes the oldest remaining rotated name, so the count stays
    // eight.
    ASSERT_EQ(f.write("0123456789\n"), std::nullopt);
    ASSERT_EQ(f.write("rotates\n"), std::nullopt);
    auto after_rotation = names(tmp.path());
    EXPECT_EQ(after_rotation.count("Morvex_2026-11-02_08-00-00.log"), 0u);
    EXPECT_EQ(after_rotation.count("Morvex_2027-02-03_14-05-09.log"), 1u);
    EXPECT_EQ(after_rotation.count("Morvex.log"), 1u);
    EXPECT_EQ(after_rotation.size(), 8u + 3u);
    EXPECT_EQ(after_rotation.count("Morvex_2026-10-01_00-00-00.log.bak"), 1u);
}

// When two rotations fall in the same second, the plain rotated name is already taken. The file
// holding it is renamed with .bak added, and the newer rotation takes the plain name.
TEST(LogFile, TwoRotationsInOneSecondKeepTheFirstAsBak) {
    TempDir tmp;
    TestClock clock;
    // With a limit of 4 and lines of four or more bytes, every write after the first would pass
    // the limit, so each one rotates.
    RotatingLogFile f(tmp.path(), "Morvex", 4, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    ASSERT_EQ(f.write("one\n"), std::nullopt);
    ASSERT_EQ(f.write("two\n"), std::nullopt);
    ASSERT_EQ(f.write("three\n"), std::nullopt);
    EXPECT_EQ(names(tmp.path()),
              (std::set<std::string>{"Morvex.log", "Morvex_2027-02-03_14-05-09.log",
                                     "Morvex_2027-02-03_14-05-09.log.bak"}));
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log.bak"), "one\n");
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log"), "two\n");
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "three\n");
    // A second later the name is new again.
    *clock.now = at(1);
    ASSERT_EQ(f.write("four\n"), std::nullopt);
    // The new second gives a fresh plain name, so "three" is rotated there and the earlier files
    // are left as they were.
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-10.log"), "three\n");
}

// Each further rotation in the same second moves the file holding the plain name to the first free
// name of .bak, .1.bak, .2.bak and so on. Then the current file is rotated to the plain name.
// Trace: l2 pushes l1 to .bak; l3 pushes l2 to .1.bak; l4 finds .2.bak taken and pushes l3 to
// .3.bak.
TEST(LogFile, EveryRotationInOneSecondKeepsAFileOfItsOwn) {
    TempDir tmp;
    TestClock clock;
    // A numbered name already taken by someone else is passed over, not replaced.
    make_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log.2.bak", 3);
    RotatingLogFile f(tmp.path(), "Morvex", 4, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    for (const char* line : {"l1\n", "l2\n", "l3\n", "l4\n", "l5\n"})
        ASSERT_EQ(f.write(line), std::nullopt) << line;
    const fs::path base = tmp.path() / "Morvex_2027-02-03_14-05-09.log";
    EXPECT_EQ(names(tmp.path()),
              (std::set<std::string>{
                  "Morvex.log", "Morvex_2027-02-03_14-05-09.log",
                  "Morvex_2027-02-03_14-05-09.log.bak", "Morvex_2027-02-03_14-05-09.log.1.bak",
                  "Morvex_2027-02-03_14-05-09.log.2.bak", "Morvex_2027-02-03_14-05-09.log.3.bak"}));
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log.bak"), "l1\n");
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log.1.bak"), "l2\n");
    EXPECT_EQ(fs::file_size(tmp.path() / "Morvex_2027-02-03_14-05-09.log.2.bak"), 3u);
    EXPECT_EQ(read_file(tmp.path() / "Morvex_2027-02-03_14-05-09.log.3.bak"), "l3\n");
    EXPECT_EQ(read_file(base), "l4\n");
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "l5\n");

    // The numbered files are never pruned: ten rotations later, each second a new name, the
    // eight newest plain names are left and every .bak is still there.
    for (int i = 1; i <= 10; ++i) {
        *clock.now = at(i);
        ASSERT_EQ(f.write("lx\n"), std::nullopt);
    }
    auto after = names(tmp.path());
    for (const char* bak : {".bak", ".1.bak", ".2.bak", ".3.bak"})
        EXPECT_EQ(after.count("Morvex_2027-02-03_14-05-09.log" + std::string(bak)), 1u) << bak;
    EXPECT_EQ(after.count("Morvex_2027-02-03_14-05-09.log"), 0u);
    // This is eight plain rotated names, four .bak files and the current file. The plain name from
    // the first second was pruned as the oldest.
    EXPECT_EQ(after.size(), 8u + 4u + 1u);
}

// write_block takes a buffer of joined records and the end offset of each record. The limit is
// checked record by record, as if each were written alone, so one block can be split across files.
TEST(LogFile, BlockOfLinesObeysTheLimitLineByLine) {
    using Files = std::map<std::string, std::string>;
    const std::string r = "Morvex_2027-02-03_14-05-09.log";  // every rotation in one second
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::vector<std::string> lines;
        Files files;
    };
    // In the second case the sizes run 2, then 5, then 9, which passes 6. So "ccc" starts the new
    // file, and "d" brings that file to exactly 6.
    const Case cases[] = {
        {"all fit", 100, {"a\n", "bb\n", "ccc\n"}, {{"Morvex.log", "a\nbb\nccc\n"}}},
        {"the line that would pass the limit starts a file",
         6,
         {"a\n", "bb\n", "ccc\n", "d\n"},
         {{r, "a\nbb\n"}, {"Morvex.log", "ccc\nd\n"}}},
        {"exactly at the limit stays",
         5,
         {"a\n", "bb\n", "c\n"},
         {{r, "a\nbb\n"}, {"Morvex.log", "c\n"}}},
        {"a line longer than the limit is written whole",
         4,
         {"a\n", "a long line\n", "b\n"},
         {{r + ".bak", "a\n"}, {r, "a long line\n"}, {"Morvex.log", "b\n"}}},
        {"a record may hold a line feed of its own",
         8,
         {"x\ny\n", "zzzzz\n"},
         {{r, "x\ny\n"}, {"Morvex.log", "zzzzz\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        TestClock clock;
        RotatingLogFile f(tmp.path(), "Morvex", c.limit, 8, clock.clock());
        ASSERT_EQ(f.open(), std::nullopt);
        std::string block;
        std::vector<std::size_t> ends;
        // `ends` holds running offsets: the lines a\n, bb\n, ccc\n give 2, 5, 9.
        for (auto& l : c.lines) ends.push_back((block += l).size());
        ASSERT_EQ(f.write_block(block, ends), std::nullopt);
        Files got;
        for (auto& n : names(tmp.path())) got[n] = read_file(tmp.path() / n);
        EXPECT_EQ(got, c.files);
    }
}

// A current file deleted from outside is noticed at the next write. The line goes to a new file of
// the same name and no rotated file is made, although "two" would otherwise have passed the limit
// of 4 (4 + 4 = 8).
TEST(LogFile, CurrentFileRemovedMeanwhileIsSimplyOpenedAnew) {
    TempDir tmp;
    TestClock clock;
    RotatingLogFile f(tmp.path(), "Morvex", 4, 8, clock.clock());
    ASSERT_EQ(f.open(), std::nullopt);
    ASSERT_EQ(f.write("one\n"), std::nullopt);
    fs::remove(tmp.path() / "Morvex.log");
    ASSERT_EQ(f.write("two\n"), std::nullopt);
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"Morvex.log"}));
    EXPECT_EQ(read_file(tmp.path() / "Morvex.log"), "two\n");
}

// open returns its failures as text rather than throwing. A folder that cannot be made gives a
// message with the system's error number in "(os error N)" form.
TEST(LogFile, FailuresAtOpenAreReturned) {
    TempDir tmp;
    make_file(tmp.path() / "not-a-folder", 1);
    RotatingLogFile in_file(tmp.path() / "not-a-folder" / "logs", "Morvex", 10, 8, {});
    auto err = in_file.open();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("(os error "), std::string::npos) << *err;

    // A rotated "file" that cannot be deleted (a folder with something in it).
    for (int i = 1; i <= 9; ++i)
        make_file(tmp.path() / ("Morvex_0" + std::to_string(i) + ".log"), 1);
    // Nine names of the rotated form make pruning delete the oldest one. That entry is turned into
    // a folder with content, so the deletion fails, and the error names the entry.
    fs::remove(tmp.path() / "Morvex_01.log");
    fs::create_directories(tmp.path() / "Morvex_01.log" / "inside");
    RotatingLogFile prune_fails(tmp.path(), "Morvex", 10, 8, {});
    err = prune_fails.open();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("Morvex_01.log"), std::string::npos) << *err;
}

// Each thread's lines must appear whole, in that thread's own order, and with the full filler. Two
// writes that interleave inside one line break the regex match or the filler check.
TEST(LogSink, ConcurrentWritersNeverMixLines) {
    TempDir tmp;
    auto file = std::make_unique<RotatingLogFile>(tmp.path(), "Morvex", 20'000'000, 8, Clock{});
    ASSERT_EQ(file->open(), std::nullopt);
    // The second argument is false, so no copy goes to standard output in this test.
    LogSink sink(std::move(file), false, {});
    const int threads = 8, lines = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Long enough that a torn write would show.
            std::string filler(300 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i)
                sink.write(Level::Info, "app_lib",
                           "t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
        });
    for (auto& th : pool) th.join();
    // The file is read only after flush.
    sink.flush();
    std::istringstream in(read_file(tmp.path() / "Morvex.log"));
    std::regex shape(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib\]\[INFO\] t(\d) n(\d+) ([a-h]+))");
    std::vector<int> next(threads, 0);
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        int t = std::stoi(m[1]);
        // next[t] is the record number expected next from thread t. A gap or a repeat shows a lost
        // or duplicated line.
        EXPECT_EQ(std::stoi(m[2]), next[t]) << "thread " << t << " out of order";
        next[t] = std::stoi(m[2]) + 1;
        EXPECT_EQ(m[3].str(), std::string(300 + t * 50, static_cast<char>('a' + t)));
        ++total;
    }
    // 8 threads × 2000 lines = 16,000 lines. These stay far below the 20,000,000-byte limit, so
    // all of them are in the one current file.
    EXPECT_EQ(total, threads * lines);
}

// Installing the plugin routes host::log to a file in the settings' folder, named after the
// package. With the level left at its default, Info and Error pass while Debug and Trace are
// dropped.
TEST(LogPlugin, InstallsTheSinkForTheShellAndTheHost) {
    TempDir tmp;
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.package.name = "Morvex";
    host::headless::HeadlessApp app(std::move(ctx), host::Builder{});
    LogSettings settings;
    settings.folder = tmp.path() / "state" / "logs";
    settings.to_stdout = false;
    TestClock clock;
    settings.clock = clock.clock();
    // Starts as an error, so a callback that never runs fails the assertion.
    host::MaybeError result = "not run";
    // add_plugin is called through on_main, on the app's main thread.
    app.on_main([&] { result = app.handle().add_plugin(make_log_plugin(settings)); });
    ASSERT_EQ(result, std::nullopt);
    EXPECT_TRUE(host::log::enabled(Level::Info));
    EXPECT_FALSE(host::log::enabled(Level::Debug));
    host::log::write(Level::Info, "app_lib", "[shell] daemon port = 8080");
    host::log::write(Level::Debug, "morvex_host", "dropped");
    host::log::write(Level::Trace, "morvex_host", "dropped");
    host::log::write(Level::Error, "morvex_host", "kept");
    // The file is read only after uninstall. It holds only the two enabled records, in the order
    // they were written.
    host::log::uninstall();
    EXPECT_EQ(read_file(tmp.path() / "state" / "logs" / "Morvex.log"),
              "[2027-02-03][14:05:09][app_lib][INFO] [shell] daemon port = 8080\n"
              "[2027-02-03][14:05:09][morvex_host][ERROR] kept\n");
}

// A folder path below a regular file cannot be created. The plugin returns the system error and
// installs no logger, so even Error is disabled afterwards.
TEST(LogPlugin, FolderThatCannotBeMadeIsTheError) {
    TempDir tmp;
    make_file(tmp.path() / "file", 1);
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    host::headless::HeadlessApp app(std::move(ctx), host::Builder{});
    LogSettings settings;
    settings.folder = tmp.path() / "file" / "logs";
    host::MaybeError result;
    app.on_main([&] { result = app.handle().add_plugin(make_log_plugin(settings)); });
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->find("(os error 20)"), std::string::npos) << *result;
    EXPECT_FALSE(host::log::enabled(Level::Error));
}

// Writing to a pipe with no reader must neither end the process nor stop the file copy. Both
// records still reach the file.
TEST(LogSink, StandardOutputWithoutAReaderEndsNothing) {
    TempDir tmp;
    // Standard output becomes a pipe whose reader is gone.
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Standard output now refers to the pipe's write end, whose read end is already closed.
    ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(fds[1]);
    {
        auto file = std::make_unique<RotatingLogFile>(tmp.path(), "Morvex", 1000, 8, Clock{});
        ASSERT_EQ(file->open(), std::nullopt);
        LogSink sink(std::move(file), true, {});
        sink.write(Level::Info, "app_lib", "one");
        sink.write(Level::Info, "app_lib", "two");
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text = read_file(tmp.path() / "Morvex.log");
    EXPECT_NE(text.find("[app_lib][INFO] one\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[app_lib][INFO] two\n"), std::string::npos) << text;
}

// Standard output is a pipe that is never read, so it fills. Writers must not wait on it: lines it
// cannot take are counted as dropped, and the file still gets every line in order.
TEST(LogSink, StandardOutputThatNobodyReadsHoldsUpNoWriterAndTheFileGetsEverything) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "logs";
    const fs::path err_path = tmp.path() / "stderr";
    const int threads = 4, lines = 8000;  // some 10 MB, far more than any pipe holds
    int out_fds[2];
    ASSERT_EQ(::pipe(out_fds), 0);
    auto file = std::make_unique<RotatingLogFile>(folder, "Morvex", 20'000'000, 8, Clock{});
    ASSERT_EQ(file->open(), std::nullopt);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err_fd, 0);
    bool finished = false, notice_seen = false;
    std::uint64_t dropped = 0;
    {
        // Standard output becomes a pipe that is never read, standard error a file for the
        // notice. Nothing here may print (a full standard output would hold up the test).
        std::fflush(stdout);
        int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
        ::dup2(out_fds[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::close(out_fds[1]);
        ::close(err_fd);
        {
            LogSink sink(std::move(file), true, {});
            // The writers run inside async, so the test can give up after a bound instead of
            // hanging when a write waits on the full pipe.
            auto writers = std::async(std::launch::async, [&] {
                std::vector<std::thread> pool;
                for (int t = 0; t < threads; ++t)
                    pool.emplace_back([&, t] {
                        std::string filler(100, static_cast<char>('a' + t));
                        for (int i = 0; i < lines; ++i) {
                            const std::string lead =
                                "t" + std::to_string(t) + " n" + std::to_string(i);
                            const std::string a = "a " + filler, b = "b " + filler;
                            // One record at a time, or the lines of one read at once.
                            const std::string_view two[] = {a, b};
                            // Even threads write the two records with two write calls. Odd threads
                            // pass both texts to write_many with one shared lead. Both ways must
                            // give the lines "lead" + "a filler" and "lead" + "b filler".
                            if (t % 2 == 0) {
                                sink.write(Level::Info, "app_lib", lead + a);
                                sink.write(Level::Info, "app_lib", lead + b);
                            } else {
                                sink.write_many(Level::Info, "app_lib", lead, two);
                            }
                        }
                    });
                for (auto& th : pool) th.join();
            });
            finished = writers.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
            // Draining the read end lets any writer stuck on the pipe go on. The detached thread
            // stops once read no longer returns data.
            if (!finished) {
                // Let the stuck writers go, so that the test can end and say so.
                std::thread([fd = out_fds[0]] {
                    char buf[65536];
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
                }).detach();
                writers.wait();
            }
            // The dropped count is read while the sink still exists.
            dropped = sink.stdout_dropped_lines();
        }
        // The test polls for the notice on standard error instead of reading it only once.
        notice_seen = wait_until([&] { return !read_file(err_path).empty(); });
        ::dup2(saved_out, STDOUT_FILENO);
        ::dup2(saved_err, STDERR_FILENO);
        ::close(saved_out);
        ::close(saved_err);
    }
    ASSERT_TRUE(finished) << "a thread that logs waited on standard output";
    EXPECT_GT(dropped, 0u);

    // Every line is in the file, whole and in each thread's order.
    std::istringstream in(read_file(folder / "Morvex.log"));
    std::vector<int> next(threads, 0);
    int total = 0;
    for (std::string line; std::getline(in, line); ++total) {
        auto w = parse_written(line);
        ASSERT_TRUE(w && w->thread < threads) << line.substr(0, 80);
        // Orders run 0, 1, 2, ... per thread, as parse_written maps the a and b lines.
        ASSERT_EQ(w->order, next[w->thread]) << line.substr(0, 80);
        ++next[w->thread];
    }
    // 4 threads × 8000 records × 2 lines = 64,000 lines.
    EXPECT_EQ(total, threads * lines * 2);

    // One notice on standard error, however much was dropped.
    ASSERT_TRUE(notice_seen);
    std::string err = read_file(err_path);
    EXPECT_NE(err.find("standard output"), std::string::npos) << err;
    // There is exactly one line on standard error, however many lines were dropped.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // What standard output did take is whole lines, each one of those written; only the last
    // may still be on its way (the write that fills the pipe waits for the rest of it).
    ::fcntl(out_fds[0], F_SETFL, ::fcntl(out_fds[0], F_GETFL) | O_NONBLOCK);
    std::string taken;
    char buf[65536];
    for (long n; (n = ::read(out_fds[0], buf, sizeof buf)) > 0;)
        taken.append(buf, static_cast<std::size_t>(n));
    ::close(out_fds[0]);
    ASSERT_NE(taken.find('\n'), std::string::npos);
    // Cuts after the last line feed, dropping a partial last line that may still be on its way.
    taken.erase(taken.rfind('\n') + 1);
    std::istringstream took(taken);
    for (std::string line; std::getline(took, line);)
        ASSERT_TRUE(parse_written(line)) << line.substr(0, 80);
}
