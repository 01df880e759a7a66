/*
 * Gives this process's arguments as UTF-8 and starts a new, independent instance of the running
 * executable with a given argument list.
 */
#include "platform/self.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/error.hpp"
#include "platform/folders.hpp"
#include "platform/win32/spawn_parts.hpp"
#include "platform/win32/wide.hpp"

namespace morvex::platform {

std::vector<std::string> current_args() {
    std::vector<std::string> args;
    int count = 0;
    // The split includes argv[0]; if it fails, the result is an empty vector. LocalFree releases
    // the array CommandLineToArgvW allocated.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// Returns nullopt once the new process is created, without waiting for it.
std::optional<std::string> relaunch_self(const std::vector<std::string>& args) {
    auto exe = executable_path();
    if (!exe) return "the path of the running executable cannot be determined";
    std::wstring program = exe->wstring();
    std::vector<std::wstring> wide_args;
    for (const auto& a : args) wide_args.push_back(win32::widen(a));
    std::wstring command_line = win32::build_command_line(program, wide_args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Nothing is inherited: the new instance must not hold this one's pipes or lock.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return last_os_error_text();
    // Closing these handles does not end the new process; it only drops this side's references.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

}  // namespace morvex::platform
