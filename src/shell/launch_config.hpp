// Everything needed to start the workspace service, worked out once at start-up: the service's
// per-user folders, its port, the resource folder, the runtime executable and its environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "shell/state.hpp"

namespace morvex::shell {

inline constexpr std::uint16_t DEFAULT_DAEMON_PORT = 41900;
inline constexpr std::string_view DAEMON_PORT_VARIABLE = "MORVEX_HTTP_PORT";
#if defined(_WIN32)
inline constexpr std::string_view RUNTIME_TARGET_TRIPLE = "x86_64-pc-windows-msvc";
inline constexpr std::string_view RUNTIME_EXE_SUFFIX = ".exe";
#else
inline constexpr std::string_view RUNTIME_TARGET_TRIPLE = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view RUNTIME_EXE_SUFFIX = "";
#endif

inline constexpr std::string_view NO_RESOURCES_MESSAGE =
    "could not locate bundled resources (resources/daemon/app.js)";
inline constexpr std::string_view NO_RUNTIME_MESSAGE =
    "could not locate morvex-node sidecar executable";

// --- Text ------------------------------------------------------------------------------------

// A path as text for the service's environment (lossy).
std::string path_text(const std::filesystem::path& path);

// --- Port ------------------------------------------------------------------------------------

// The port named by the value of MORVEX_HTTP_PORT (nothing: not set), DEFAULT_DAEMON_PORT when
// it is not usable.
std::uint16_t parse_daemon_port(std::optional<std::string_view> value);
// Reads MORVEX_HTTP_PORT and logs the chosen port.
std::uint16_t read_daemon_port();

// --- Folders ---------------------------------------------------------------------------------

struct DaemonFolders {
    std::filesystem::path workspace;
    std::filesystem::path log_dir;  // the service's, not the shell's own
};
// Under `data_dir` ("." when there is none); both folders are created, errors ignored.
DaemonFolders prepare_daemon_folders(const std::optional<std::filesystem::path>& data_dir);
DaemonFolders prepare_daemon_folders(const host::AppHandle& app);

// The folder fixed at build time that holds the build's resources/ and binaries/.
std::filesystem::path build_project_dir();

// --- Resource folder -------------------------------------------------------------------------

std::vector<std::filesystem::path> resource_root_candidates(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& build_dir);
// The first candidate holding daemon/app.js, or NO_RESOURCES_MESSAGE.
std::variant<std::filesystem::path, std::string> find_resource_root_in(
    const std::vector<std::filesystem::path>& candidates);
std::variant<std::filesystem::path, std::string> find_resource_root(const host::AppHandle& app);

struct DaemonPaths {
    std::filesystem::path working_dir;
    std::filesystem::path script;
    std::filesystem::path web_dir;
    std::filesystem::path bridge;
};
DaemonPaths daemon_paths(const std::filesystem::path& resource_root);

// --- Runtime executable ----------------------------------------------------------------------

// The two names, the one with the target triple first.
std::vector<std::string> runtime_file_names();
std::vector<std::filesystem::path> runtime_folders(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& build_dir);
// Both names in a folder before the next folder; the first that exists, simplified, or
// NO_RUNTIME_MESSAGE.
std::variant<std::filesystem::path, std::string> find_runtime_executable_in(
    const std::vector<std::filesystem::path>& folders);
std::variant<std::filesystem::path, std::string> find_runtime_executable(
    const host::AppHandle& app);

// --- Paths and environment -------------------------------------------------------------------

// Drops the extended-length prefixes "\\?\UNC\" (to "\\") and "\\?\"; anything else unchanged.
std::filesystem::path simplify_path(const std::filesystem::path& path);

// The ten variables the service gets on top of the shell's own environment.
std::map<std::string, std::string> build_daemon_environment(std::uint16_t port,
                                                            const std::filesystem::path& workspace,
                                                            const std::filesystem::path& log_dir,
                                                            const std::filesystem::path& web_dir,
                                                            const std::filesystem::path& bridge);

// Folders, port, resource folder, runtime and environment, in that order: the launch
// configuration, or the message that stops the start-up.
std::variant<DaemonLaunchConfig, std::string> prepare_daemon_launch(const host::AppHandle& app);

}  // namespace morvex::shell
