/*
 * Implements the Windows test helpers: unique temp folders, paths of programs beside the test
 * binary, draining a child's pipe, and splitting text into lines. finish and wait_exit both poll
 * the child's try_wait through eventually until it yields a uint32 exit code.
 */
#include "support.hpp"

#include <windows.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include "platform/folders.hpp"

namespace morvex::wintest {

TempDir::TempDir() {
    // The process id plus a process-wide counter keep names apart, e.g. morvex-test-1234-0 then
    // morvex-test-1234-1. remove_all clears a leftover folder with the same name.
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() /
        ("morvex-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path sibling_program(const std::string& file_name) {
    return platform::executable_path()->parent_path() / file_name;
}

std::string read_all(platform::PipeReader& pipe) {
    std::string text;
    char buffer[4096];
    for (;;) {
        // Reads 4096-byte chunks. A result of zero or below ends the text.
        long n = pipe.read(buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// "a\r\nb" gives {"a","b"}. Empty lines are kept, but a trailing part without a newline is kept
// only if it is non-empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

Finished finish(platform::ChildProcess& child) {
    Finished f;
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    // Stderr is drained on another thread while stdout is read here. A child blocked on a full
    // stderr pipe then cannot stall the stdout read.
    auto err_text = std::async(std::launch::async, [&] { return err ? read_all(*err) : ""; });
    f.out = out ? read_all(*out) : "";
    f.err = err_text.get();
    // The result of eventually is ignored. If no exit is seen within the default deadline, f.code
    // stays 0.
    eventually([&] {
        auto status = child.try_wait();
        if (auto* code = std::get_if<std::uint32_t>(&status)) {
            f.code = *code;
            return true;
        }
        return false;
    });
    return f;
}

std::uint32_t wait_exit(platform::ChildProcess& child) {
    // If no exit is seen within the deadline, code keeps this starting value.
    std::uint32_t code = 0xDEADBEEF;
    eventually([&] {
        auto status = child.try_wait();
        if (auto* c = std::get_if<std::uint32_t>(&status)) {
            code = *c;
            return true;
        }
        return false;
    });
    return code;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The condition is checked once more after the deadline, so one that becomes true at the very
    // end still counts.
    return condition();
}

}  // namespace morvex::wintest
