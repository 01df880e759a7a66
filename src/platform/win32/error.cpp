/*
 * Turns a Windows system error code into a one-line text that ends with the code itself, and reads
 * the calling thread's last error code the same way.
 */
#include "platform/error.hpp"

#include <windows.h>

#include <string_view>

#include "platform/win32/wide.hpp"

namespace morvex::platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which is why a pointer to `buffer` is passed in place of
    // the buffer; `n` counts the characters without the terminating NUL.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer) {
        std::wstring_view text(buffer, n);
        // System messages end with a line break (and sometimes a blank) that a one-line
        // error text must not carry.
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                                 text.back() == L' ' || text.back() == L'\t'))
            text.remove_suffix(1);
        message = win32::narrow(text);
    }
    if (buffer) LocalFree(buffer);
    // A code with no system message still gives a text, such as "Unknown error (os error N)".
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

// GetLastError is per thread, so this must run on the thread that made the failing call, before
// any other call resets it.
int last_os_error() {
    return static_cast<int>(GetLastError());
}
std::string last_os_error_text() {
    return os_error_text(last_os_error());
}

}  // namespace morvex::platform
