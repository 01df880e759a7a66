#include "host/facilities/updater/install.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/error.hpp"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace morvex::host::updater {

namespace fs = std::filesystem;

#if !defined(_WIN32)
namespace {

std::string os_text(int err) {
    return platform::os_error_text(err);
}

// Runs tar without a shell; its error output goes to `err_file`.
std::optional<std::string> unpack(const fs::path& package, const fs::path& into,
                                  const fs::path& err_file) {
    std::vector<std::string> args = {"tar", "-xzf",        package.string(),
                                     "-C",  into.string(), "--no-same-owner"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "tar", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "failed to start tar: " + os_text(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "failed to wait for tar: " + os_text(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // tar's own words, all of them: the first line is often only a warning.
    std::ifstream in(err_file);
    std::string text;
    for (std::string line; std::getline(in, line) && text.size() < 600;) {
        if (line.empty()) continue;
        if (!text.empty()) text += "; ";
        text += line;
    }
    if (text.empty()) text = "tar ended with status " + std::to_string(status);
    return "failed to unpack the update package: " + text;
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The lib/morvex tree inside the unpacked package, at its top or under one top folder.
std::optional<fs::path> find_program_tree(const fs::path& unpacked) {
    if (is_real_dir(unpacked / "lib" / "morvex")) return unpacked / "lib" / "morvex";
    std::error_code ec;
    std::optional<fs::path> found;
    for (auto& e : fs::directory_iterator(unpacked, ec)) {
        if (!is_real_dir(e.path())) continue;
        if (is_real_dir(e.path() / "lib" / "morvex")) {
            if (found) return std::nullopt;  // ambiguous
            found = e.path() / "lib" / "morvex";
        }
    }
    return found;
}

struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

std::optional<std::string> install_tarball(const fs::path& package, const fs::path& install_dir,
                                           const std::string& program_name) {
    if (!is_real_dir(install_dir))
        return "the installed program folder " + install_dir.string() + " was not found";
    const fs::path parent = install_dir.parent_path();

    // Beside the installed tree, so that the swap is a rename on one file system.
    std::string tmpl = (parent / ".morvex-update-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return "failed to create a staging folder in " + parent.string() + ": " + os_text(errno);
    StagingGuard staging{tmpl};
    const fs::path unpacked = staging.path / "unpacked";
    if (::mkdir(unpacked.c_str(), 0700) != 0)
        return "failed to create a staging folder in " + parent.string() + ": " + os_text(errno);

    if (auto err = unpack(package, unpacked, staging.path / "tar.err")) return err;
    auto tree = find_program_tree(unpacked);
    if (!tree) return std::string("the update package holds no lib/morvex program folder");
    std::error_code ec;
    auto st = fs::symlink_status(*tree / program_name, ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st)))
        return "the update package holds no program " + program_name;
    // The new tree gets the installed tree's access mode (staging folders are private).
    struct stat old_st {};
    if (::stat(install_dir.c_str(), &old_st) == 0) ::chmod(tree->c_str(), old_st.st_mode & 07777);

    // One atomic exchange; the old tree then sits in the staging folder.
    if (renameat2(AT_FDCWD, tree->c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            return "failed to swap the new program folder into place: " + os_text(err);
        // No exchange on this file system: two renames, the first undone if the second fails.
        const fs::path previous = staging.path / "previous";
        if (::rename(install_dir.c_str(), previous.c_str()) != 0)
            return "failed to move the installed program folder aside: " + os_text(errno);
        if (::rename(tree->c_str(), install_dir.c_str()) != 0) {
            int err2 = errno;
            if (::rename(previous.c_str(), install_dir.c_str()) != 0)
                return "failed to swap the new program folder into place (" + os_text(err2) +
                       ") and to put the old one back (" + os_text(errno) + "); it is kept at " +
                       previous.string();
            return "failed to swap the new program folder into place: " + os_text(err2);
        }
    }
    return std::nullopt;  // the guard removes the old tree with the staging folder
}

#else  // _WIN32

std::optional<std::string> run_windows_installer(const fs::path& package,
                                                 const std::string& install_mode) {
    std::wstring mode_switch = L"/passive";
    if (install_mode == "quiet")
        mode_switch = L"/quiet";
    else if (install_mode == "basicUi")
        mode_switch = L"/qb+";
    std::wstring cmd;
    if (package.extension() == L".msi")
        cmd = L"msiexec.exe /i \"" + package.wstring() + L"\" " + mode_switch;
    else
        cmd = L"\"" + package.wstring() + L"\" " + mode_switch;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return "failed to start the installer: " +
               platform::os_error_text(static_cast<int>(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

#endif

}  // namespace morvex::host::updater
