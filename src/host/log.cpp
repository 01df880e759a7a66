/*
 * Routes log records to one process-wide sink. install stores the sink under a mutex and publishes
 * its level. Each write first checks the level, then copies the sink's shared pointer out under
 * the lock and calls it outside the lock, so an uninstall during a write leaves that sink alive
 * until the write ends.
 */
#include "host/log.hpp"

#include <atomic>
#include <mutex>

namespace morvex::host::log {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current() {
    std::lock_guard lock(g_mutex);
    return g_sink;
}
}  // namespace

bool enabled(Level level) {
    return level != Level::Off &&
           static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    if (auto sink = current()) sink->write(level, target, message);
}

void write_many(Level level, std::string_view target, std::string_view prefix,
                std::span<const std::string_view> messages) {
    if (messages.empty() || !enabled(level)) return;
    if (auto sink = current()) sink->write_many(level, target, prefix, messages);
}

void flush() {
    if (auto sink = current()) sink->flush();
}

void install(std::shared_ptr<Sink> sink, Level max_level) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    // With no sink the level is stored as Off, so enabled is false for every level and callers
    // skip building messages.
    g_level.store(static_cast<int>(g_sink ? max_level : Level::Off));
}

void uninstall() {
    install(nullptr, Level::Off);
}

}  // namespace morvex::host::log
