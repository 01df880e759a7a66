#include "platform/self.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/error.hpp"

extern char** environ;

namespace morvex::platform {

std::vector<std::string> current_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) args.push_back(cur);
    return args;
}

namespace {
std::string read_self_exe() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return exe;
}
// The program's path as it was when the process started: an update may since have swapped a
// new program into that place, and /proc/self/exe then names the old, removed file.
const std::string g_start_exe = read_self_exe();
}  // namespace

std::optional<std::string> relaunch_self(const std::vector<std::string>& args) {
    std::string exe = g_start_exe;
    if (exe.empty() || access(exe.c_str(), X_OK) != 0) exe = read_self_exe();
    if (exe.empty()) return "the path of the running executable cannot be determined";
    std::vector<std::string> argv_s;
    argv_s.emplace_back(exe);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The current process ends right after this, so the new one is handed to init.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return os_error_text(rc);
    return std::nullopt;
}

}  // namespace morvex::platform
