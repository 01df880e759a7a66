#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace morvex::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

int last_os_error() {
    return errno;
}
std::string last_os_error_text() {
    return os_error_text(errno);
}

}  // namespace morvex::platform
