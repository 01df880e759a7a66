// Helpers of the Windows tests: temp folders, the child program, reading a child's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace morvex::wintest {

// A fresh folder of this test's own under the system's temp folder, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A program built beside the test binary.
std::filesystem::path sibling_program(const std::string& file_name);
inline std::filesystem::path child_program() {
    return sibling_program("morvex_win_child.exe");
}

// Everything until the end of the stream.
std::string read_all(platform::PipeReader& pipe);
std::vector<std::string> lines_of(const std::string& text);

struct Finished {
    std::uint32_t code = 0;
    std::string out;
    std::string err;
};
// Reads both streams to their ends, then waits for the exit status.
Finished finish(platform::ChildProcess& child);

// Waits for the exit status without reading the streams.
std::uint32_t wait_exit(platform::ChildProcess& child);

// Polls `condition` until it holds or a generous deadline passes; answers whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace morvex::wintest
