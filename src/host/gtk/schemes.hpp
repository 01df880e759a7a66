// URL schemes of the web context: the application's own content, served from the embedded
// assets, and the custom schemes the application registered, served by their handlers.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace morvex::host::gtk {

class GtkBackend;

// Registers the content scheme and every custom scheme on `context`, each as secure (its pages
// are secure contexts) and CORS-enabled.
void register_schemes(WebKitWebContext* context, GtkBackend& backend);

// The content type served for an application asset, from its extension.
std::string content_type_for(std::string_view path);

}  // namespace morvex::host::gtk
