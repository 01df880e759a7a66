// Start-up feedback on the splash page: status and version lines.
#pragma once

#include <string>
#include <string_view>

#include "host/app.hpp"

namespace morvex::shell {

// "window.morvexSplash?.setStatus(<text as a JSON string>);"
std::string splash_status_script(std::string_view status);
// "window.morvexSplash?.setVersion(<text as a JSON string>);"
std::string splash_version_script(std::string_view version_line);

// Evaluates the status script in the window's page. The outcome is ignored: a page without the
// splash object (or a failed request) simply shows nothing new.
void set_splash_status(const host::Window& window, std::string_view status);
// The same for the version line; the caller passes "v" followed by the package version.
void set_splash_version(const host::Window& window, std::string_view version_line);

}  // namespace morvex::shell
