#include "platform/folders.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/wide.hpp"

namespace morvex::platform {
namespace {
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(hr) && raw) result = std::filesystem::path(std::wstring(raw));
    // The buffer is the caller's to free even when the call fails.
    CoTaskMemFree(raw);
    return result;
}
}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
    return known_folder(FOLDERID_RoamingAppData);
}
std::optional<std::filesystem::path> local_data_dir() {
    return known_folder(FOLDERID_LocalAppData);
}

// Windows has no per-user runtime folder; the instance lock and channel are kernel objects.
std::optional<std::filesystem::path> runtime_dir() {
    return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A full buffer means the path was cut: try again with a larger one.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> current_dir_text() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring buffer(n, L'\0');
    DWORD m = GetCurrentDirectoryW(n, buffer.data());
    if (m == 0 || m >= n) return std::nullopt;
    buffer.resize(m);
    return win32::narrow_strict(buffer);
}

}  // namespace morvex::platform
