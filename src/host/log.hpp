// The host's log interface. Records go nowhere until the log facility installs its sink.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace morvex::host::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a record at `level` would be written; test it before building a message.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// Several records of one level and target, in order, each a line of its own whose message is
// `prefix` followed by one of `messages`: a sink may write them in one go (an output reader
// hands over the lines of one read this way).
void write_many(Level level, std::string_view target, std::string_view prefix,
                std::span<const std::string_view> messages);
void flush();

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
    virtual void write_many(Level level, std::string_view target, std::string_view prefix,
                            std::span<const std::string_view> messages) {
        std::string message(prefix);
        for (auto m : messages) {
            message.resize(prefix.size());
            write(level, target, message.append(m));
        }
    }
    virtual void flush() = 0;
};

// Installs the sink and the most detailed level that passes. Used by the log facility.
void install(std::shared_ptr<Sink> sink, Level max_level);
void uninstall();

}  // namespace morvex::host::log
