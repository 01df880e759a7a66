// Path helpers of the host's `path` command set, on '/'-separated paths. They work on the
// text only (no file system access) and follow the usual POSIX rules of Node's `path` module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex::host::paths {

bool is_absolute(std::string_view path);
// "." and ".." resolved, repeated separators collapsed, a trailing separator kept; "" -> ".".
std::string normalize(std::string_view path);
// Non-empty parts joined with '/', then normalized; no parts -> ".".
std::string join(const std::vector<std::string>& parts);
// From the right until an absolute path is formed, `cwd` in front otherwise; normalized,
// without a trailing separator (except the root).
std::string resolve(std::string_view cwd, const std::vector<std::string>& parts);
// The last component (trailing separators ignored); `ext` is removed when it ends it and is
// not all of it.
std::string basename(std::string_view path, std::string_view ext = {});
// Everything before the last component; "." when there is none, "/" for the root.
std::string dirname(std::string_view path);
// From the last '.' of the last component; "" when it has none or starts with its only dot.
std::string extname(std::string_view path);

}  // namespace morvex::host::paths
