/*
 * Renames a file without ever replacing an existing target. Each call reports one of four
 * outcomes: done, target exists, source missing, or failed, together with the OS error code. On
 * Windows the move fails on its own when the target exists. Elsewhere renameat2 with
 * RENAME_NOREPLACE is used where it is available, with a hard link and an unlink as the fallback.
 */
#include "host/facilities/log/no_replace.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace morvex::host::logging {

#ifdef _WIN32

RenameResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
        return {RenameResult::TargetExists, static_cast<int>(e)};
    if (e == ERROR_FILE_NOT_FOUND) return {RenameResult::SourceMissing, static_cast<int>(e)};
    return {RenameResult::Failed, static_cast<int>(e)};
}

#else

namespace {
RenameResult from_errno(int e) {
    if (e == EEXIST) return {RenameResult::TargetExists, e};
    if (e == ENOENT) return {RenameResult::SourceMissing, e};
    return {RenameResult::Failed, e};
}
}  // namespace

RenameResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL or ENOSYS means the file system or the kernel does not support the flag, so the code
    // falls through to the link method.
    if (errno != EINVAL && errno != ENOSYS) return from_errno(errno);
#endif
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0) return from_errno(errno);
    // If the old name cannot be removed, the new link is removed again. The file is then left
    // under its old name only, and the rename is reported as failed.
    if (::unlink(from.c_str()) != 0) {
        int e = errno;
        ::unlink(to.c_str());
        return {RenameResult::Failed, e};
    }
    return {};
}

#endif

}  // namespace morvex::host::logging
