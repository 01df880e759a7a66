#include "shell/daemon_process.hpp"

#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "platform/error.hpp"
#include "support/utf8.hpp"

namespace morvex::shell {
namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr std::string_view kDaemonPrefix = "[daemon] ";

// Reads one stream through a fixed buffer. Each read hands over the lines it completed, so that
// they reach the log together; a line may be longer than the buffer.
class LineReader {
  public:
    explicit LineReader(platform::PipeReader pipe)
        : pipe_(std::move(pipe)), buffer_(DAEMON_READER_BUFFER_SIZE) {}

    // The lines that the next read completed, in order, without their line ends, each ill-formed
    // UTF-8 sequence replaced by U+FFFD; they last until the next call. Nothing at the end of the
    // stream or on a read error.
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
                if (!partial_.empty()) add_line(partial_, false);
            } else {
                split(static_cast<std::size_t>(n));
            }
            if (!places_.empty()) return lines();
        }
        return std::nullopt;
    }

  private:
    // Where a line is: in the buffer as it was read, or in stored_ (joined over reads, or
    // repaired).
    struct Place {
        bool stored;
        std::size_t offset, size;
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
                partial_.append(p, end);
                return;
            }
            std::string_view piece(p, static_cast<std::size_t>(nl - p));
            if (partial_.empty()) {
                if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
                add_line(piece, true);
            } else {
                partial_.append(piece);
                std::string_view line = partial_;
                if (line.back() == '\r') line.remove_suffix(1);
                add_line(line, false);
                partial_.clear();
            }
            p = nl + 1;
        }
    }

    void add_line(std::string_view line, bool in_buffer) {
        const bool valid = (in_buffer && buffer_valid_) || support::is_valid_utf8(line);
        if (in_buffer && valid) {
            places_.push_back(
                {false, static_cast<std::size_t>(line.data() - buffer_.data()), line.size()});
            return;
        }
        const std::size_t at = stored_.size();
        if (valid)
            stored_.append(line);
        else
            stored_.append(support::utf8_lossy(line));
        places_.push_back({true, at, stored_.size() - at});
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
    std::string partial_;  // the start of a line that goes on in the next read
    std::string stored_;
    std::vector<Place> places_;
    std::vector<std::string_view> views_;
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
            std::thread(read_daemon_stdout, std::move(*out)).detach();
        } catch (const std::system_error& e) {
            return thread_error(e);
        }
    }
    auto err = child.take_stderr();
    if (!err) return std::nullopt;  // the tail reference goes with this frame
    try {
        std::thread(read_daemon_stderr, std::move(tail), std::move(*err)).detach();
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
        // Once per read: only the newest lines of it can stay.
        auto guard = tail->lock();
        if (guard.poisoned()) continue;  // a holder failed: the lines are logged, not kept
        const std::size_t from =
            lines->size() > DAEMON_OUTPUT_TAIL_LINES ? lines->size() - DAEMON_OUTPUT_TAIL_LINES : 0;
        for (std::size_t i = from; i < lines->size(); ++i) guard->emplace_back((*lines)[i]);
        while (guard->size() > DAEMON_OUTPUT_TAIL_LINES) guard->pop_front();
    }
}

}  // namespace morvex::shell
