// The pieces of a process creation that are plain text work: the command line and the
// environment block.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::platform::win32 {

// The command line whose split by the C run time (and CommandLineToArgvW) gives back exactly
// `program` and `args`. The program is always quoted: a Windows file name holds no quote.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// `inherited` ("NAME=value" entries, as GetEnvironmentStringsW lists them) with every entry of
// `overrides` added; a name that differs only in case is the same variable. Returns the block
// for CreateProcessW: sorted by name without regard to case, each entry NUL-ended, and one more
// NUL at the end.
std::wstring build_environment_block(const std::vector<std::wstring>& inherited,
                                     const std::map<std::string, std::string>& overrides);

// The current environment as "NAME=value" entries.
std::vector<std::wstring> current_environment();

}  // namespace morvex::platform::win32
