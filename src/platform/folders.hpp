// Operating-system folder queries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvex::platform {

// Per-user roaming application data ($XDG_DATA_HOME, default ~/.local/share).
std::optional<std::filesystem::path> roaming_data_dir();
// Per-user local application data ($XDG_STATE_HOME, default ~/.local/state).
std::optional<std::filesystem::path> local_data_dir();
// Per-user runtime folder ($XDG_RUNTIME_DIR), or nothing when unset.
std::optional<std::filesystem::path> runtime_dir();
// Path of the running executable.
std::optional<std::filesystem::path> executable_path();
// Current working folder as UTF-8 text, or nothing.
std::optional<std::string> current_dir_text();

}  // namespace morvex::platform
