// Child processes with piped output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvex::platform {

// The shell's read end of one of the child's output pipes. Owns the descriptor.
class PipeReader {
  public:
    explicit PipeReader(int fd) : fd_(fd) {}
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();
    // Reads up to `size` bytes: the count, 0 at end of stream, or -1 with the error in errno.
    // A read interrupted by a signal is repeated.
    long read(char* buffer, std::size_t size);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct SpawnOptions {
    std::filesystem::path program;      // the child's first argument too
    std::vector<std::string> args;      // not counting the program itself
    std::filesystem::path working_dir;  // empty: the shell's own
    // Added to the shell's own environment; a name already present is replaced.
    std::map<std::string, std::string> env;
};

// A running or ended child. Dropping the handle releases it without terminating; every child
// is reaped in the background, so none is ever left as a zombie.
class ChildProcess {
  public:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Standard input is the null device; standard output and error are new pipes (on Linux
    // with room for 1 MiB each where the system allows it).
    static std::variant<ChildProcess, std::string> spawn(const SpawnOptions& options);

    // Exit status without waiting: nothing while running, the exit code once ended (128 + N
    // for a child killed by signal N), or an error text when the query fails.
    std::variant<std::monostate, std::uint32_t, std::string> try_wait();
    // Blocks until the child has ended or `timeout` has passed: its exit status (as try_wait
    // gives it), or nothing while it still runs.
    std::optional<std::uint32_t> wait_for(std::chrono::milliseconds timeout);
    // Kills the child (exit status 1 on the platforms that take one); an ended child counts
    // as done. An error text when it fails.
    std::optional<std::string> terminate();
    int pid() const;

    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvex::platform
