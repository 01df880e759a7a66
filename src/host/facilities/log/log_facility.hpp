// The log facility: writes every record that passes its level to a log file that is moved aside
// once it would pass its size limit, and to standard output as far as standard output keeps up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/facilities/log/stdout_writer.hpp"
#include "host/log.hpp"

namespace morvex::host::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LogSettings {
    log::Level level = log::Level::Info;
    std::uint64_t max_file_size = 20'000'000;
    std::size_t keep_rotated = 8;
    // File name without ".log"; empty: the package name.
    std::string file_stem;
    // Empty: the application's log folder.
    std::optional<std::filesystem::path> folder;
    bool to_stdout = true;
    bool to_file = true;
    // Empty: the system clock. Time stamps are always UTC.
    Clock clock;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", in UTC.
std::string format_log_line(log::Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point when);
std::string_view level_name(log::Level level);
// stem + "_YYYY-MM-DD_HH-MM-SS.log", in UTC.
std::string rotated_file_name(std::string_view stem, std::chrono::system_clock::time_point when);

// The current file stem.log in its folder and the files moved aside from it. Not thread-safe:
// the sink serializes its use.
class RotatingLogFile {
  public:
    RotatingLogFile(std::filesystem::path folder, std::string stem, std::uint64_t max_size,
                    std::size_t keep_rotated, Clock clock);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Creates the folder, opens the file for appending, rotates once when it is already at the
    // limit, and prunes the moved-aside files to the number kept.
    MaybeError open();
    // Appends one line, moving the file aside first when the line would take it past the limit.
    MaybeError write(std::string_view line);
    // Appends the lines of `block` (`ends`: where each ends in it) as write() would one by one,
    // with one write to the file for each run of lines that go into the same file.
    MaybeError write_block(std::string_view block, std::span<const std::size_t> ends);

    std::filesystem::path current_path() const { return folder_ / (stem_ + ".log"); }
    std::uint64_t size() const { return size_; }

  private:
    MaybeError open_current();
    MaybeError append(std::string_view bytes);
    MaybeError rotate();
    MaybeError move_aside(const std::filesystem::path& rotated);
    MaybeError prune(std::size_t keep);

    std::filesystem::path folder_;
    std::string stem_;
    std::uint64_t max_size_;
    std::size_t keep_rotated_;
    Clock clock_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The sink the facility installs: formats the records of one call into one block and hands it
// to a writer thread of its own, which writes the blocks whole and in order, so lines of
// concurrent callers never mix. A caller waits neither for the file nor for standard output
// (unless a slow file lets a megabyte of lines pile up); each block goes out as soon as the
// writer is free, and the blocks that came during a write go out together in the next one. The
// file comes first; standard output only gets what it can take without holding up the writer.
class LogSink : public log::Sink {
  public:
    LogSink(std::unique_ptr<RotatingLogFile> file, bool to_stdout, Clock clock);
    // Writes what was handed over, then ends the writer thread.
    ~LogSink() override;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void write(log::Level level, std::string_view target, std::string_view message) override;
    void write_many(log::Level level, std::string_view target, std::string_view prefix,
                    std::span<const std::string_view> messages) override;
    // Waits until every line handed over so far is in the file, then gives standard output a
    // moment to take what waits for it.
    void flush() override;
    // Lines that standard output could not take.
    std::uint64_t stdout_dropped_lines() const;

  private:
    // Lines ready to be written; `ends`: where each ends in `bytes`.
    struct Block {
        std::string bytes;
        std::vector<std::size_t> ends;
        void clear();
        void append(const Block& other);
        void release_if_large();
    };
    // Queued bytes past which a caller waits for the writer.
    static constexpr std::size_t kMaxQueued = 1 << 20;
    // Emptied blocks kept for reuse: about one for each thread that logs at the same time.
    static constexpr std::size_t kSpareBlocks = 16;

    void run_writer();
    void write_out(const Block& block);

    Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;  // something queued, or stop
    std::condition_variable room_;  // the writer took the queue, or finished a write
    std::vector<Block> queued_;     // handed over, in order, not yet taken by the writer
    std::size_t queued_bytes_ = 0;  // in queued_
    std::vector<Block> spare_;      // written and emptied, for the callers to fill again
    bool writing_ = false;
    bool stop_ = false;
    // Used by the writer only.
    std::unique_ptr<RotatingLogFile> file_;
    std::unique_ptr<StdoutWriter> stdout_;
    bool file_failed_ = false;
    std::thread writer_;
};

// The facility "log": on initialize, opens the log file and installs the sink.
class LogPlugin : public Plugin {
  public:
    explicit LogPlugin(LogSettings settings) : settings_(std::move(settings)) {}
    std::string name() const override { return "log"; }
    MaybeError initialize(AppHandle app) override;
    void on_exit(AppHandle app) override;

  private:
    LogSettings settings_;
};

std::unique_ptr<Plugin> make_log_plugin(LogSettings settings);

}  // namespace morvex::host::logging
