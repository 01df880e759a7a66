// Renaming a file without ever replacing one that is already there: a log file moved aside
// must never take the place of an older one.
#pragma once

#include <filesystem>

namespace morvex::host::logging {

struct RenameResult {
    enum Kind { Done, TargetExists, SourceMissing, Failed };
    Kind kind = Done;
    int os_code = 0;  // for os_error_text when Failed
};

// Renames `from` to `to` in one step unless `to` exists.
RenameResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvex::host::logging
