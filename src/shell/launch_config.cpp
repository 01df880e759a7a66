/*
 * Works out, once per start-up, how the service is launched: its port from MORVEX_HTTP_PORT, its
 * workspace and log folders under the app data folder, the resource folder holding daemon/app.js,
 * the runtime executable, and the environment it gets. prepare_daemon_launch runs these steps in
 * order and returns the first failure as a message string instead of a configuration. The resource
 * and runtime searches try the installed folders before the build tree, whose path sits in a data
 * array after a marker and is read through a volatile pointer. Paths become environment text
 * through path_text after simplify_path drops Windows extended-length prefixes.
 */
#include "shell/launch_config.hpp"

#include <cstdlib>
#include <system_error>

#include "host/log.hpp"
#include "platform/folders.hpp"
#include "support/utf8.hpp"
#ifdef _WIN32
#include "platform/win32/wide.hpp"
#endif

#ifndef MORVEX_BUILD_PROJECT_DIR
// An empty build folder makes build_project_dir return an empty path, and both searches then leave
// out their build-tree candidates.
#define MORVEX_BUILD_PROJECT_DIR ""
#endif
#ifndef MORVEX_BUILD_DIR_MARKER
// The marker is stored just before the path; build_project_dir skips exactly its length to reach
// the path.
#define MORVEX_BUILD_DIR_MARKER "morvex-build-project-dir="
#endif

namespace morvex::shell {
namespace {

constexpr std::string_view kLogTarget = "app_lib";

// Everything outside these code points is kept, for example the zero-width space U+200B, which
// lies just past the 0x2000 to 0x200A range.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` (well-formed UTF-8) without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text) {
    // keep_from equal to text.size() means no non-space character has been seen yet; keep_to ends
    // after the last one seen. For "  80 " the loop leaves keep_from 2 and keep_to 4, giving "80".
    std::size_t keep_from = text.size(), keep_to = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        // Needs well-formed UTF-8; parse_daemon_port checks this before it calls in here.
        const auto len = static_cast<std::size_t>(support::utf8_sequence_length(rest));
        if (!is_white_space(support::utf8_code_point(rest, static_cast<int>(len)))) {
            if (keep_from == text.size()) keep_from = at;
            keep_to = at + len;
        }
        at += len;
    }
    // Empty text, or text made only of white space, gives an empty view.
    if (keep_from == text.size()) return {};
    return text.substr(keep_from, keep_to - keep_from);
}

constexpr std::string_view kBuildDirMarker = MORVEX_BUILD_DIR_MARKER;
constexpr std::size_t kBuildDirCapacity = 4096;
// sizeof counts the literal's closing NUL, so the path can be at most 4095 bytes; the rest of the
// array is zero-filled.
static_assert(sizeof(MORVEX_BUILD_PROJECT_DIR) <= kBuildDirCapacity, "build folder path too long");

// The build tree's folder behind a marker, padded with NUL bytes. Installing the program
// blanks it in the installed copy, so it is kept as data and read through a volatile pointer:
// the compiler must not fold it into the code.
[[gnu::used]] char build_project_dir_storage[kBuildDirMarker.size() + kBuildDirCapacity] =
    MORVEX_BUILD_DIR_MARKER MORVEX_BUILD_PROJECT_DIR;

// The error_code overload does not throw: a path that cannot be checked counts as missing.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::optional<std::filesystem::path> resource_dir_of(const host::AppHandle& app) {
    return app.resource_dir();
}

}  // namespace

// --- Text ------------------------------------------------------------------------------------

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    // Windows paths are UTF-16; an unpaired surrogate becomes U+FFFD.
    return platform::win32::narrow(path.native());
#else
    return support::utf8_lossy(path.native());
#endif
}

namespace {
// The inverse of path_text for text that came from it.
std::filesystem::path path_from_text(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(platform::win32::widen(text));
#else
    return std::filesystem::path(text);
#endif
}
}  // namespace

// --- Port ------------------------------------------------------------------------------------

std::uint16_t parse_daemon_port(std::optional<std::string_view> value) {
    // A variable that is unset or not valid UTF-8 falls back to the default, as does every other
    // rejection below.
    if (!value || !support::is_valid_utf8(*value)) return DEFAULT_DAEMON_PORT;
    std::string_view digits = trim_white_space(*value);
    // A single leading plus is allowed, so "+8080" gives 8080; a minus sign fails the digit test
    // in the loop.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return DEFAULT_DAEMON_PORT;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return DEFAULT_DAEMON_PORT;
        // Leading zeros are fine ("0080" gives 80), and the range check after each digit stops the
        // value long before it could overflow.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // For "70000" the fifth digit makes the value 70000, which is over 65535, so the default
        // is returned.
        if (port > 65535) return DEFAULT_DAEMON_PORT;
    }
    // "0" or "000" parses cleanly but is not a usable port.
    if (port == 0) return DEFAULT_DAEMON_PORT;
    return static_cast<std::uint16_t>(port);
}

std::uint16_t read_daemon_port() {
    // Read on every call, so each call reflects the current environment.
    const char* raw = std::getenv(std::string(DAEMON_PORT_VARIABLE).c_str());
    std::uint16_t port =
        parse_daemon_port(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    // Checking the level first keeps the message from being built when Info is off.
    if (host::log::enabled(host::log::Level::Info))
        host::log::write(host::log::Level::Info, kLogTarget,
                         "[shell] daemon port = " + std::to_string(port));
    return port;
}

// --- Folders ---------------------------------------------------------------------------------

DaemonFolders prepare_daemon_folders(const std::optional<std::filesystem::path>& data_dir) {
    // With no data folder, both folders are made relative to the current working folder.
    std::filesystem::path base = data_dir ? *data_dir : std::filesystem::path(".");
    DaemonFolders f;
    f.workspace = simplify_path(base / "workspace");
    f.log_dir = simplify_path(base / "logs");
    // Failures are ignored, so either folder may still be missing; the same error_code is simply
    // overwritten by the second call.
    std::error_code ec;
    std::filesystem::create_directories(f.workspace, ec);
    std::filesystem::create_directories(f.log_dir, ec);
    return f;
}

DaemonFolders prepare_daemon_folders(const host::AppHandle& app) {
    return prepare_daemon_folders(app.app_data_dir());
}

std::filesystem::path build_project_dir() {
    // Reading through volatile keeps the compiler from folding the initializer in, so a copy whose
    // bytes were blanked after the build is read as it is on disk.
    const volatile char* p = build_project_dir_storage + kBuildDirMarker.size();
    std::string dir;
    // Stops at the first NUL or at capacity; storage that is all NUL gives an empty path.
    for (std::size_t i = 0; i < kBuildDirCapacity && p[i] != '\0'; ++i) dir.push_back(p[i]);
    return std::filesystem::path(dir);
}

// --- Resource folder -------------------------------------------------------------------------

std::vector<std::filesystem::path> resource_root_candidates(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& build_dir) {
    std::vector<std::filesystem::path> out;
    // The installed resource folder is tried before the build tree.
    if (resource_dir) out.push_back(*resource_dir / "resources");
    // A build without a project folder leaves this candidate out rather than try "resources"
    // under whatever the current folder happens to be.
    if (!build_dir.empty()) out.push_back(build_dir / "resources");
    return out;
}

std::variant<std::filesystem::path, std::string> find_resource_root_in(
    const std::vector<std::filesystem::path>& candidates) {
    // Only the existence of daemon/app.js is checked; the first candidate that has it wins.
    for (const auto& c : candidates)
        if (path_exists(c / "daemon" / "app.js")) return c;
    // An empty candidate list also ends here.
    return std::string(NO_RESOURCES_MESSAGE);
}

std::variant<std::filesystem::path, std::string> find_resource_root(const host::AppHandle& app) {
    return find_resource_root_in(
        resource_root_candidates(resource_dir_of(app), build_project_dir()));
}

DaemonPaths daemon_paths(const std::filesystem::path& resource_root) {
    DaemonPaths p;
    p.working_dir = simplify_path(resource_root / "daemon");
    p.script = simplify_path(resource_root / "daemon" / "app.js");
    p.web_dir = simplify_path(resource_root / "web");
    p.bridge = simplify_path(resource_root / "mcp-bridge" / "bridge.mjs");
    return p;
}

// --- Runtime executable ----------------------------------------------------------------------

std::vector<std::string> runtime_file_names() {
    std::string suffix(RUNTIME_EXE_SUFFIX);
    // On Linux this gives "morvex-node-x86_64-unknown-linux-gnu", then plain "morvex-node".
    return {"morvex-node-" + std::string(RUNTIME_TARGET_TRIPLE) + suffix, "morvex-node" + suffix};
}

std::vector<std::filesystem::path> runtime_folders(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& build_dir) {
    std::vector<std::filesystem::path> out;
    // The folders are searched in this order: the executable's folder, the resource folder, its
    // parent, then the build tree's binaries.
    if (executable && executable->has_parent_path()) out.push_back(executable->parent_path());
    if (resource_dir) {
        out.push_back(*resource_dir);
        auto parent = resource_dir->parent_path();
        // For a root path the parent equals the path itself, and this test keeps it from being
        // listed twice.
        if (!parent.empty() && parent != *resource_dir) out.push_back(parent);
    }
    if (!build_dir.empty()) out.push_back(build_dir / "binaries");
    return out;
}

std::variant<std::filesystem::path, std::string> find_runtime_executable_in(
    const std::vector<std::filesystem::path>& folders) {
    const auto names = runtime_file_names();
    // Both names are tried in one folder before moving on to the next folder.
    for (const auto& folder : folders)
        for (const auto& name : names)
            if (path_exists(folder / name)) return simplify_path(folder / name);
    return std::string(NO_RUNTIME_MESSAGE);
}

std::variant<std::filesystem::path, std::string> find_runtime_executable(
    const host::AppHandle& app) {
    return find_runtime_executable_in(
        runtime_folders(platform::executable_path(), resource_dir_of(app), build_project_dir()));
}

// --- Paths and environment -------------------------------------------------------------------

std::filesystem::path simplify_path(const std::filesystem::path& path) {
    std::string text = path_text(path);
    // The UNC form is tested first because it also starts with the plain verbatim prefix:
    // "\\?\UNC\srv\share" becomes "\\srv\share", while "\\?\C:\x" becomes "C:\x".
    constexpr std::string_view unc = "\\\\?\\UNC\\";
    constexpr std::string_view verbatim = "\\\\?\\";
    if (text.rfind(unc, 0) == 0) return path_from_text("\\\\" + text.substr(unc.size()));
    if (text.rfind(verbatim, 0) == 0) return path_from_text(text.substr(verbatim.size()));
    // The original path object is returned untouched, not one rebuilt from text.
    return path;
}

std::map<std::string, std::string> build_daemon_environment(std::uint16_t port,
                                                            const std::filesystem::path& workspace,
                                                            const std::filesystem::path& log_dir,
                                                            const std::filesystem::path& web_dir,
                                                            const std::filesystem::path& bridge) {
    std::string port_text = std::to_string(port);
    return {
        {"APP_NAME", "Morvex"},
        {"HTTP_PORT", port_text},
        {"HTTP_HOST", "localhost"},
        {"BASE_URL", "http://localhost:" + port_text},
        {"LOCALE_CODE", "en"},
        {"TIMEZONE", "UTC"},
        {"MORVEX_WORKSPACE", path_text(workspace)},
        {"MORVEX_LOG_DIR", path_text(log_dir)},
        {"MORVEX_WEB_DIST", path_text(web_dir)},
        {"MORVEX_BRIDGE", path_text(bridge)},
    };
}

std::variant<DaemonLaunchConfig, std::string> prepare_daemon_launch(const host::AppHandle& app) {
    // The folders are created before any check, so they exist even when the launch fails later on.
    DaemonFolders folders = prepare_daemon_folders(app);
    std::uint16_t port = read_daemon_port();
    auto root = find_resource_root(app);
    // A missing resource folder is reported before the runtime is searched, so only the first
    // failure reaches the caller.
    if (auto* err = std::get_if<std::string>(&root)) return *err;
    DaemonPaths paths = daemon_paths(std::get<std::filesystem::path>(root));
    auto runtime = find_runtime_executable(app);
    if (auto* err = std::get_if<std::string>(&runtime)) return *err;
    DaemonLaunchConfig config;
    config.program = std::get<std::filesystem::path>(runtime);
    config.script = paths.script;
    config.working_dir = paths.working_dir;
    config.env = build_daemon_environment(port, folders.workspace, folders.log_dir, paths.web_dir,
                                          paths.bridge);
    // The port is kept apart from the environment text for use after launch.
    config.port = port;
    return config;
}

}  // namespace morvex::shell
