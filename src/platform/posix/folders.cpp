/*
 * Finds the user's data, state and runtime folders from XDG variables, falling back under HOME,
 * plus the running executable and the working folder; each gives nothing when it cannot tell.
 */
#include "platform/folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace morvex::platform {
namespace {
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback_under_home) {
    // Only an absolute value counts; unset, empty or relative ones fall back, e.g. HOME=/home/u
    // gives /home/u/.local/share.
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback_under_home;
}
}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> local_data_dir() {
    return xdg("XDG_STATE_HOME", ".local/state");
}

// No fallback under HOME here: without the variable there is no runtime folder.
std::optional<std::filesystem::path> runtime_dir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/')
        return std::filesystem::path(v);
    return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    // On Linux this link names the running program's file.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::string> current_dir_text() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
}

}  // namespace morvex::platform
