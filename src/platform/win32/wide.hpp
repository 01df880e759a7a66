// UTF-8 <-> UTF-16 conversions for the Win32 API's wide strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvex::platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view text);

}  // namespace morvex::platform::win32
