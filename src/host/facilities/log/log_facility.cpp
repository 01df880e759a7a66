#include "host/facilities/log/log_facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "host/facilities/log/no_replace.hpp"
#include "platform/error.hpp"

namespace morvex::host::logging {
namespace {

std::tm utc(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    // to_time_t truncates toward zero; a time stamp must not run ahead of the clock.
    if (std::chrono::system_clock::from_time_t(t) > when) --t;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::string fs_error(std::string_view what, const std::filesystem::path& p,
                     const std::error_code& ec) {
    return std::string(what) + " " + p.string() + ": " + platform::os_error_text(ec.value());
}

std::string os_error(std::string_view what, const std::filesystem::path& p, int code) {
    return std::string(what) + " " + p.string() + ": " + platform::os_error_text(code);
}

// Writes all of `data`; the error number, or 0.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Clock or_system(Clock clock) {
    if (clock) return clock;
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

std::string_view level_name(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return "WARN";
        case log::Level::Info:
            return "INFO";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Trace:
            return "TRACE";
        case log::Level::Off:
            break;
    }
    return "OFF";
}

namespace {
// Everything of a line before its message: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] ".
void append_line_start(std::string& out, log::Level level, std::string_view target,
                       std::chrono::system_clock::time_point when) {
    std::tm tm = utc(when);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.append(stamp).append(target).append("][").append(level_name(level)).append("] ");
}
}  // namespace

std::string format_log_line(log::Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point when) {
    std::string line;
    line.reserve(32 + target.size() + message.size());
    append_line_start(line, level, target, when);
    line.append(message).push_back('\n');
    return line;
}

std::string rotated_file_name(std::string_view stem, std::chrono::system_clock::time_point when) {
    std::tm tm = utc(when);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d_%02d-%02d-%02d.log", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(stem) + stamp;
}

// --- RotatingLogFile -------------------------------------------------------------------------

RotatingLogFile::RotatingLogFile(std::filesystem::path folder, std::string stem,
                                 std::uint64_t max_size, std::size_t keep_rotated, Clock clock)
    : folder_(std::move(folder)),
      stem_(std::move(stem)),
      max_size_(max_size),
      keep_rotated_(keep_rotated),
      clock_(or_system(std::move(clock))) {}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

MaybeError RotatingLogFile::open_current() {
    auto path = current_path();
#ifdef _WIN32
    // Binary, so line feeds stay single bytes; not inherited by the service.
    int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd < 0) return os_error("failed to open log file", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return os_error("failed to read the size of log file", path, err);
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

MaybeError RotatingLogFile::open() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fs_error("failed to create log folder", folder_, ec);
    if (auto err = open_current()) return err;
    if (size_ >= max_size_)
        if (auto err = rotate()) return err;
    return prune(keep_rotated_);
}

MaybeError RotatingLogFile::write(std::string_view line) {
    const std::size_t end = line.size();
    return write_block(line, std::span(&end, 1));
}

MaybeError RotatingLogFile::append(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    if (int e = write_all(fd_, bytes)) return os_error("failed to write", current_path(), e);
    size_ += bytes.size();
    return std::nullopt;
}

MaybeError RotatingLogFile::write_block(std::string_view block, std::span<const std::size_t> ends) {
    if (fd_ < 0) {
        // An earlier rotation failed half-way; try to get a file again.
        if (auto err = open_current()) return err;
    }
    MaybeError first_error;
    std::size_t run_start = 0;  // the lines from here on go into the current file together
    std::size_t start = 0;
    for (std::size_t end : ends) {
        const std::uint64_t run = start - run_start;
        if (size_ + run > 0 && size_ + run + (end - start) > max_size_) {
            if (auto err = append(block.substr(run_start, run))) return err;
            run_start = start;
            if (auto err = rotate()) {
                // Keep writing to the current file rather than lose the line.
                if (fd_ < 0 && open_current()) return err;
                if (!first_error) first_error = std::move(err);
            }
        }
        start = end;
    }
    if (auto err = append(block.substr(run_start, start - run_start))) return err;
    return first_error;
}

MaybeError RotatingLogFile::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    auto current = current_path();
    std::error_code ec;
    if (std::filesystem::exists(current, ec)) {
        if (auto err = prune(keep_rotated_ > 0 ? keep_rotated_ - 1 : 0)) return err;
        auto rotated = folder_ / rotated_file_name(stem_, clock_());
        // Never onto an existing file: a name taken (by a rotation earlier in the same second)
        // is first moved aside to a .bak name of its own.
        for (int attempt = 0;; ++attempt) {
            auto moved = rename_no_replace(current, rotated);
            if (moved.kind == RenameResult::Done || moved.kind == RenameResult::SourceMissing)
                break;
            if (moved.kind == RenameResult::Failed || attempt == 8)
                return os_error("failed to rename log file", current, moved.os_code);
            if (auto err = move_aside(rotated)) return err;
        }
    }
    return open_current();
}

// Moves `rotated` to the first free name of rotated.bak, rotated.1.bak, rotated.2.bak, ...:
// each still ends in ".bak", so pruning never takes it.
MaybeError RotatingLogFile::move_aside(const std::filesystem::path& rotated) {
    constexpr unsigned kMaxNumber = 100000;
    for (unsigned n = 0; n <= kMaxNumber; ++n) {
        auto bak = rotated;
        bak += n == 0 ? std::string(".bak") : "." + std::to_string(n) + ".bak";
        auto moved = rename_no_replace(rotated, bak);
        if (moved.kind == RenameResult::Done || moved.kind == RenameResult::SourceMissing)
            return std::nullopt;
        if (moved.kind == RenameResult::Failed)
            return os_error("failed to rename log file", rotated, moved.os_code);
    }
    return "failed to rename log file " + rotated.string() + ": no free .bak name";
}

MaybeError RotatingLogFile::prune(std::size_t keep) {
    const std::string prefix = stem_ + "_";
    const std::string current = stem_ + ".log";
    std::vector<std::pair<std::string, std::filesystem::path>> rotated;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_, ec);
    if (ec) return fs_error("failed to read log folder", folder_, ec);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == current || name.size() < prefix.size() + 4) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - 4, 4, ".log") != 0) continue;
        rotated.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - 4),
                             it->path());
    }
    if (ec) return fs_error("failed to read log folder", folder_, ec);
    if (rotated.size() <= keep) return std::nullopt;
    std::sort(rotated.begin(), rotated.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
        std::filesystem::remove(rotated[i].second, ec);
        if (ec) return fs_error("failed to delete log file", rotated[i].second, ec);
    }
    return std::nullopt;
}

// --- LogSink ---------------------------------------------------------------------------------

void LogSink::Block::clear() {
    bytes.clear();
    ends.clear();
}

void LogSink::Block::append(const Block& other) {
    const std::size_t base = bytes.size();
    bytes.append(other.bytes);
    for (std::size_t end : other.ends) ends.push_back(base + end);
}

void LogSink::Block::release_if_large() {
    // Memory that a full queue needs is kept for the next burst; a buffer that a huge line
    // made larger than that is let go.
    if (bytes.capacity() > 4 * kMaxQueued) *this = Block{};
}

LogSink::LogSink(std::unique_ptr<RotatingLogFile> file, bool to_stdout, Clock clock)
    : clock_(or_system(std::move(clock))), file_(std::move(file)) {
    if (to_stdout) stdout_ = std::make_unique<StdoutWriter>(STDOUT_FILENO);
    try {
        writer_ = std::thread([this] { run_writer(); });
    } catch (const std::system_error&) {
        // No thread: each caller writes its own lines, one at a time.
    }
}

LogSink::~LogSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void LogSink::write(log::Level level, std::string_view target, std::string_view message) {
    write_many(level, target, {}, std::span(&message, 1));
}

void LogSink::write_many(log::Level level, std::string_view target, std::string_view prefix,
                         std::span<const std::string_view> messages) {
    // Formatted outside the lock, into buffers that each thread keeps for its next call.
    thread_local std::string lead;
    thread_local Block block;
    // Lines of one call share their time stamp: they arrived together.
    lead.clear();
    append_line_start(lead, level, target, clock_());
    lead.append(prefix);
    std::size_t total = 0;
    for (auto m : messages) total += lead.size() + m.size() + 1;
    block.clear();
    block.bytes.resize(total);
    char* const first = block.bytes.data();
    char* out = first;
    for (auto m : messages) {
        std::memcpy(out, lead.data(), lead.size());
        out += lead.size();
        if (!m.empty()) std::memcpy(out, m.data(), m.size());
        out += m.size();
        *out++ = '\n';
        block.ends.push_back(static_cast<std::size_t>(out - first));
    }

    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) {
        write_out(block);
        return;
    }
    // A full queue waits, so that a slow file holds up the callers rather than fill memory.
    room_.wait(lock, [&] { return queued_bytes_ < kMaxQueued; });
    const bool was_empty = queued_.empty();
    queued_bytes_ += block.bytes.size();
    queued_.push_back(std::move(block));
    // This thread fills an emptied block next, with the memory it kept.
    if (spare_.empty()) {
        block = Block{};
    } else {
        block = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    if (was_empty) wake_.notify_one();
}

// Writes each block as soon as it is handed over; blocks that came during a write go out
// together in the next one.
void LogSink::run_writer() {
    std::vector<Block> batch;
    Block joined;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopped, and everything is written
        std::swap(queued_, batch);
        queued_bytes_ = 0;
        writing_ = true;
        lock.unlock();
        room_.notify_all();
        if (batch.size() == 1) {
            write_out(batch.front());
        } else {
            // One write for all of them: a file takes a few large writes much faster than
            // many small ones.
            joined.clear();
            for (const auto& b : batch) joined.append(b);
            write_out(joined);
            joined.release_if_large();
        }
        for (auto& b : batch) {
            b.clear();
            b.release_if_large();
        }
        lock.lock();
        for (auto& b : batch)
            if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(b));
        batch.clear();
        writing_ = false;
        room_.notify_all();
    }
}

// On the writer thread (or, without one, on the caller's under the lock): the file and standard
// output have one user at a time.
void LogSink::write_out(const Block& block) {
    if (file_) {
        if (auto err = file_->write_block(block.bytes, block.ends)) {
            // Say it once, and keep trying with the next lines.
            if (!file_failed_) tell_on_stderr("log file: " + *err + "\n");
            file_failed_ = true;
        } else {
            file_failed_ = false;
        }
    }
    if (stdout_) stdout_->offer(block.bytes, block.ends);
}

void LogSink::flush() {
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_.empty() && !writing_; });
    }
    if (stdout_) stdout_->flush();
}

std::uint64_t LogSink::stdout_dropped_lines() const {
    return stdout_ ? stdout_->dropped_lines() : 0;
}

// --- LogPlugin -------------------------------------------------------------------------------

MaybeError LogPlugin::initialize(AppHandle app) {
    std::unique_ptr<RotatingLogFile> file;
    if (settings_.to_file) {
        auto folder = settings_.folder ? settings_.folder : app.app_log_dir();
        if (!folder) return std::string("failed to determine the log folder");
        std::string stem =
            settings_.file_stem.empty() ? app.package_info().name : settings_.file_stem;
        if (stem.empty()) stem = "app";
        file = std::make_unique<RotatingLogFile>(*folder, stem, settings_.max_file_size,
                                                 settings_.keep_rotated, settings_.clock);
        if (auto err = file->open()) return err;
    }
    log::install(std::make_shared<LogSink>(std::move(file), settings_.to_stdout, settings_.clock),
                 settings_.level);
    return std::nullopt;
}

void LogPlugin::on_exit(AppHandle app) {
    (void)app;
    log::flush();
}

std::unique_ptr<Plugin> make_log_plugin(LogSettings settings) {
    return std::make_unique<LogPlugin>(std::move(settings));
}

}  // namespace morvex::host::logging
