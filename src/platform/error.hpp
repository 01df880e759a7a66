// Operating-system error texts: the system's message, then " (os error N)".
#pragma once

#include <string>

namespace morvex::platform {

std::string os_error_text(int code);
// The text of the calling thread's last error (errno here).
std::string last_os_error_text();
int last_os_error();

}  // namespace morvex::platform
