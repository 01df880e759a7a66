#include "shell/daemon_process.hpp"

#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "platform/error.hpp"
#include "shell/launch_config.hpp"

namespace morvex::shell {
namespace {

constexpr std::string_view kLogTarget = "app_lib";

// Reads one stream line by line through a fixed buffer; lines may be longer than the buffer.
class LineReader {
  public:
    explicit LineReader(platform::PipeReader pipe)
        : pipe_(std::move(pipe)), buffer_(DAEMON_READER_BUFFER_SIZE) {}

    // The next line without its line end, or nothing at the end of the stream, on a read error
    // or on a line that is not valid UTF-8.
    std::optional<std::string> next() {
        std::string line;
        for (;;) {
            if (pos_ == len_) {
                long n = pipe_.read(buffer_.data(), buffer_.size());
                if (n < 0) return std::nullopt;
                if (n == 0) {
                    if (line.empty()) return std::nullopt;
                    break;  // a last line without a line feed is kept as it is
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char* start = buffer_.data() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl) {
                auto count = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                line.append(start, count);
                pos_ += count + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                break;
            }
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
        if (!is_valid_utf8(line)) return std::nullopt;
        return line;
    }

  private:
    platform::PipeReader pipe_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

void log_line(host::log::Level level, const std::string& line) {
    if (!host::log::enabled(level)) return;
    std::string message;
    message.reserve(9 + line.size());
    message.append("[daemon] ").append(line);
    host::log::write(level, kLogTarget, message);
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
    while (auto line = reader.next()) log_line(host::log::Level::Info, *line);
}

void read_daemon_stderr(std::shared_ptr<DaemonOutputTail> tail, platform::PipeReader pipe) {
    LineReader reader(std::move(pipe));
    while (auto line = reader.next()) {
        log_line(host::log::Level::Warn, *line);
        auto guard = tail->lock();
        if (guard.poisoned()) continue;  // a holder failed: the line is logged, not kept
        guard->push_back(std::move(*line));
        while (guard->size() > DAEMON_OUTPUT_TAIL_LINES) guard->pop_front();
    }
}

}  // namespace morvex::shell
