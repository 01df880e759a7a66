// The host's GTK 3 + WebKitGTK 4.1 backend: the GTK main loop, one GtkWindow with one
// WebKitWebView per configured window, the application-content and custom URL schemes, the
// page scripts and the page-to-host bridge.
#pragma once

#include <memory>

#include "host/core.hpp"

namespace morvex::host::gtk {

// A backend for AppCore; `init` opens the display.
std::unique_ptr<Backend> make_backend();

// Builds an AppCore on the GTK backend, runs it and ends the process with the loop's exit
// code. Returns only with the build's error.
std::string build_and_run(AppContext context, Builder builder);

// The content type served for an application asset, from its extension.
std::string content_type_for(std::string_view path);

}  // namespace morvex::host::gtk
