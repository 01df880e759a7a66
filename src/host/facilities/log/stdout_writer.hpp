// Standard output as a log target that never holds up a thread that logs. When it is a pipe, a
// socket or a terminal, lines wait in a bounded buffer for a thread of their own that writes
// them out, so a reader that stops (a suspended terminal, a stopped pipe reader) holds up only
// that thread; lines that do not fit in the buffer are dropped and counted. A file or the null
// device is written at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace morvex::host::logging {

// Writes `text` to standard error once, from a thread of its own, so that a standard error
// that nobody reads (often the same pipe as standard output) holds up nobody.
void tell_on_stderr(std::string text);

class StdoutWriter {
  public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1 << 20;

    explicit StdoutWriter(int fd, std::size_t capacity = DEFAULT_CAPACITY);
    // Flushes as flush() does, then lets the thread go (it may be stuck in a write).
    ~StdoutWriter();
    StdoutWriter(const StdoutWriter&) = delete;
    StdoutWriter& operator=(const StdoutWriter&) = delete;

    // Takes the whole lines of `block` that fit (`ends`: the end of each line in it) and drops
    // the others; the first drop is told once on standard error. Never waits for a write.
    void offer(std::string_view block, std::span<const std::size_t> ends);
    // Waits until everything taken is written, or gives up once the writes make no progress.
    void flush();
    std::uint64_t dropped_lines() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace morvex::host::logging
