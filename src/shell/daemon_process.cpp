#include "shell/daemon_process.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/log.hpp"
#include "platform/error.hpp"
#include "support/utf8.hpp"

namespace morvex::shell {
namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr std::string_view kDaemonPrefix = "[daemon] ";

constexpr std::size_t kCap = DAEMON_LOG_LINE_CAP;
static_assert(kCap >= DAEMON_READER_BUFFER_SIZE, "a line that lies whole in a read is one record");
// Marks a kept line of standard error that goes on past its first piece.
constexpr std::string_view kLineGoesOn = "\xE2\x80\xA6";  // U+2026

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to end a piece of at most the cap, taken from the start of `s` (which is longer):
// before the character that the cap would split, so that a cut never turns well-formed text
// into U+FFFD.
std::size_t cut_point(std::string_view s) {
    std::size_t at = kCap;
    // A continuation byte belongs to a sequence begun at most three bytes before it.
    while (at > kCap - 3 && is_continuation(s[at])) --at;
    return is_continuation(s[at]) ? kCap : at;
}

// Reads one stream through a fixed buffer. Each read hands over the records it completed, so
// that they reach the log together: whole lines, and the pieces of at most the cap that a
// longer line is logged in, so that no line holds more memory than the cap.
class LineReader {
  public:
    // Where a record stands in its line.
    struct Part {
        bool starts;  // the line's first piece, or the whole line
        bool ends;    // its last piece, or the whole line
    };

    explicit LineReader(platform::PipeReader pipe)
        : pipe_(std::move(pipe)), buffer_(DAEMON_READER_BUFFER_SIZE) {}

    // The records that the next read completed, in order, without their line ends, each
    // ill-formed UTF-8 sequence replaced by U+FFFD; they last until the next call. Nothing at
    // the end of the stream or on a read error.
    std::optional<std::span<const std::string_view>> next_lines() {
        while (!ended_) {
            places_.clear();
            stored_.clear();
            long n = pipe_.read(buffer_.data(), buffer_.size());
            if (n < 0) {
                ended_ = true;  // the line begun is dropped
                break;
            }
            if (n == 0) {
                ended_ = true;
                // A last line without a line feed is kept as it is, a "\r" included.
                if (!partial_.empty()) end_line(false);
            } else {
                split(static_cast<std::size_t>(n));
            }
            if (!places_.empty()) return lines();
        }
        return std::nullopt;
    }

    // Where each record of the last next_lines() stands in its line.
    std::span<const Part> parts() {
        parts_.clear();
        for (const auto& place : places_) parts_.push_back(place.part);
        return parts_;
    }

  private:
    // Where a record is: in the buffer as it was read, or in stored_ (joined over reads, cut
    // from a longer line, or repaired).
    struct Place {
        std::size_t offset, size;
        bool stored;
        Part part;
    };

    void split(std::size_t len) {
        const char* p = buffer_.data();
        const char* end = p + len;
        // The lines that lie whole in the buffer are well-formed when all of them together are
        // (a line feed never falls inside a sequence): one check instead of one per line.
        const std::string_view read(p, len);
        const std::size_t last_nl = read.rfind('\n');
        buffer_valid_ =
            last_nl != std::string_view::npos && support::is_valid_utf8(read.substr(0, last_nl));
        while (p < end) {
            const auto* nl =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!nl) {
                extend(std::string_view(p, static_cast<std::size_t>(end - p)));
                return;
            }
            std::string_view piece(p, static_cast<std::size_t>(nl - p));
            if (partial_.empty()) {
                if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
                add(piece, true, {true, true});
            } else {
                extend(piece);
                end_line(true);
            }
            p = nl + 1;
        }
    }

    // Adds bytes to the open line, handing over a piece whenever the line is sure to be longer
    // than the cap. Two bytes past the cap tell: the last one may be the "\r" of a "\r\n".
    void extend(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kCap + 2 - partial_.size());
            partial_.append(bytes.data(), n);
            bytes.remove_prefix(n);
            if (partial_.size() == kCap + 2) {
                const std::size_t at = cut_point(partial_);
                add(std::string_view(partial_).substr(0, at), false, {!cut_, false});
                cut_ = true;
                partial_.erase(0, at);
            }
        }
    }

    // The open line has ended: its line feed came (`line_feed`), or the stream did.
    void end_line(bool line_feed) {
        std::string_view line = partial_;
        if (line_feed && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kCap) {
            const std::size_t at = cut_point(line);
            add(line.substr(0, at), false, {!cut_, false});
            cut_ = true;
            line.remove_prefix(at);
        }
        add(line, false, {!cut_, true});
        partial_.clear();
        cut_ = false;
    }

    void add(std::string_view line, bool in_buffer, Part part) {
        const bool valid = (in_buffer && buffer_valid_) || support::is_valid_utf8(line);
        if (in_buffer && valid) {
            places_.push_back(
                {static_cast<std::size_t>(line.data() - buffer_.data()), line.size(), false, part});
            return;
        }
        if (valid) {
            store(line, part);
            return;
        }
        // A U+FFFD can take three times the bytes it replaces, so the repaired text may need
        // pieces of its own.
        const std::string repaired = support::utf8_lossy(line);
        std::string_view rest = repaired;
        while (rest.size() > kCap) {
            const std::size_t at = cut_point(rest);
            store(rest.substr(0, at), {part.starts, false});
            part.starts = false;
            rest.remove_prefix(at);
        }
        store(rest, part);
    }

    void store(std::string_view text, Part part) {
        const std::size_t at = stored_.size();
        stored_.append(text);
        places_.push_back({at, text.size(), true, part});
    }

    std::span<const std::string_view> lines() {
        views_.clear();
        for (const auto& place : places_)
            views_.emplace_back((place.stored ? stored_.data() : buffer_.data()) + place.offset,
                                place.size);
        return views_;
    }

    platform::PipeReader pipe_;
    std::vector<char> buffer_;
    std::string partial_;  // the open line's bytes not handed over yet: at most the cap + 1
    bool cut_ = false;     // the open line has handed over a piece already
    std::string stored_;
    std::vector<Place> places_;
    std::vector<std::string_view> views_;
    std::vector<Part> parts_;
    bool buffer_valid_ = false;  // every line that lies whole in the buffer is well-formed
    bool ended_ = false;
};

// The lines of one read go to the log together, each as "[daemon] " + line.
void log_lines(host::log::Level level, std::span<const std::string_view> lines) {
    host::log::write_many(level, kLogTarget, kDaemonPrefix, lines);
}

std::string thread_error(const std::system_error& e) {
    return "failed to spawn thread: " + platform::os_error_text(e.code().value());
}

// The output readers that run, numbered in the order they started, so that a stop can wait for
// those of the services it ended.
class RunningReaders {
  public:
    std::uint64_t add() {
        std::lock_guard lock(mutex_);
        running_.insert(++started_);
        return started_;
    }
    void remove(std::uint64_t number) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(number);
        }
        ended_.notify_all();
    }
    // Whether every reader started so far ended before `deadline`.
    bool wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t last = started_;
        return ended_.wait_until(lock, deadline,
                                 [&] { return running_.empty() || *running_.begin() > last; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::uint64_t started_ = 0;
    std::set<std::uint64_t> running_;
};

// Never destroyed: detached readers may still use it while the process ends.
RunningReaders& running_readers() {
    static auto* readers = new RunningReaders;
    return *readers;
}

// Counts a reader as running from its start until it has handed over its last lines.
class RunningReader {
  public:
    RunningReader() : number_(running_readers().add()) {}
    RunningReader(RunningReader&& other) noexcept : number_(std::exchange(other.number_, 0)) {}
    RunningReader& operator=(RunningReader&&) = delete;
    ~RunningReader() {
        if (number_) running_readers().remove(number_);
    }

  private:
    std::uint64_t number_;
};

}  // namespace

std::variant<platform::ChildProcess, std::string> spawn_daemon(
    const std::filesystem::path& program, const std::filesystem::path& script,
    const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = {script.string()};
    options.working_dir = working_dir;
    options.env = env;
    return platform::ChildProcess::spawn(options);
}

std::optional<std::string> capture_daemon_output(platform::ChildProcess& child,
                                                 std::shared_ptr<DaemonOutputTail> tail) {
    if (auto out = child.take_stdout()) {
        try {
            std::thread([pipe = std::move(*out), running = RunningReader()]() mutable {
                read_daemon_stdout(std::move(pipe));
            }).detach();
        } catch (const std::system_error& e) {
            return thread_error(e);
        }
    }
    auto err = child.take_stderr();
    if (!err) return std::nullopt;  // the tail reference goes with this frame
    try {
        std::thread([tail = std::move(tail), pipe = std::move(*err),
                     running = RunningReader()]() mutable {
            read_daemon_stderr(std::move(tail), std::move(pipe));
        }).detach();
    } catch (const std::system_error& e) {
        return thread_error(e);
    }
    return std::nullopt;
}

void read_daemon_stdout(platform::PipeReader pipe) {
    LineReader reader(std::move(pipe));
    while (auto lines = reader.next_lines()) log_lines(host::log::Level::Info, *lines);
}

void read_daemon_stderr(std::shared_ptr<DaemonOutputTail> tail, platform::PipeReader pipe) {
    LineReader reader(std::move(pipe));
    while (auto lines = reader.next_lines()) {
        log_lines(host::log::Level::Warn, *lines);
        // The tail keeps each line once, by its first piece. Once per read: only the newest
        // lines of it can stay.
        const auto parts = reader.parts();
        std::size_t from = lines->size();
        for (std::size_t starts = 0; from > 0 && starts < DAEMON_OUTPUT_TAIL_LINES;)
            if (parts[--from].starts) ++starts;
        auto guard = tail->lock();
        if (guard.poisoned()) continue;  // a holder failed: the lines are logged, not kept
        for (std::size_t i = from; i < lines->size(); ++i) {
            if (!parts[i].starts) continue;
            auto& kept = guard->emplace_back((*lines)[i]);
            if (!parts[i].ends) kept.append(kLineGoesOn);
        }
        while (guard->size() > DAEMON_OUTPUT_TAIL_LINES) guard->pop_front();
    }
}

bool drain_daemon_output(std::chrono::milliseconds timeout) {
    const bool drained = running_readers().wait(std::chrono::steady_clock::now() + timeout);
    host::log::flush();
    return drained;
}

}  // namespace morvex::shell
