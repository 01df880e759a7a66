// Installing a verified update package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvex::host::updater {

// Linux: `package` is the .tar.gz the packaging makes (bin/, lib/morvex/, share/). Its
// lib/morvex tree is unpacked into a staging folder beside `install_dir` and swapped into
// place in one step; until the swap has succeeded the installed tree is untouched, and the
// old tree is removed only afterwards. `program_name` must be a file of the new tree.
// The package may hold only files, folders and links, with names that can be checked; a link
// of its lib/morvex tree must stay inside that tree, any other link inside the package. Any
// other member refuses the whole package, and no set-user-ID or set-group-ID bit is ever kept.
// Nothing on success, else why the installed program was left as it was.
std::optional<std::string> install_tarball(const std::filesystem::path& package,
                                           const std::filesystem::path& install_dir,
                                           const std::string& program_name);

#if defined(_WIN32)
// Windows: runs the installer package with the switch of the install mode ("passive",
// "quiet", "basicUi").
std::optional<std::string> run_windows_installer(const std::filesystem::path& package,
                                                 const std::string& install_mode);
#endif

}  // namespace morvex::host::updater
