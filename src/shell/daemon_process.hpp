// Starting the workspace service and turning its output into log records.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/process.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

inline constexpr std::size_t DAEMON_OUTPUT_TAIL_LINES = 60;
inline constexpr std::size_t DAEMON_READER_BUFFER_SIZE = 8192;
// The most of a line that one record carries: a longer line is logged as successive records of
// at most this many bytes, cut between characters, and the tail keeps its first piece.
inline constexpr std::size_t DAEMON_LOG_LINE_CAP = 64 * 1024;
// How long a stop waits for the readers to read what the ended service wrote: a process that
// the service started can hold the pipes open after the service itself has ended.
inline constexpr std::chrono::milliseconds DAEMON_OUTPUT_DRAIN_TIMEOUT{2000};

// The started service, or the operating system's error text ("... (os error N)").
std::variant<platform::ChildProcess, std::string> spawn_daemon(
    const std::filesystem::path& program, const std::filesystem::path& script,
    const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env);

// Takes both pipe ends out of `child` and starts a detached reader thread for each. Returns
// "failed to spawn thread" (with the system's reason) when a thread cannot be created.
std::optional<std::string> capture_daemon_output(platform::ChildProcess& child,
                                                 std::shared_ptr<DaemonOutputTail> tail);

void read_daemon_stdout(platform::PipeReader pipe);
void read_daemon_stderr(std::shared_ptr<DaemonOutputTail> tail, platform::PipeReader pipe);

// Waits until the output readers running now have read their streams to the end and handed
// their lines to the log, for at most `timeout`, then writes the log out. True when all of them
// ended in time. Readers started later are not waited for.
bool drain_daemon_output(std::chrono::milliseconds timeout = DAEMON_OUTPUT_DRAIN_TIMEOUT);

}  // namespace morvex::shell
