// The scripts every page of a web view receives at document start, in the top frame only: the
// host bootstrap (the page API's private channel to the host) first, then the page scripts of
// the application and its facilities, in their order.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace morvex::host::gtk {

// Name of the script message handler the bootstrap posts to.
inline constexpr const char* kBridgeName = "morvex";

// A fresh secret for one run: 32 random bytes as hexadecimal text.
std::string random_secret();

// The bootstrap for the web view `label`, holding `secret` where nothing of the page can read
// it.
std::string bootstrap_script(const std::string& secret, const std::string& label);

// Adds the bootstrap and then `scripts` to `content`.
void add_page_scripts(WebKitUserContentManager* content, const std::string& secret,
                      const std::string& label, const std::vector<std::string>& scripts);

}  // namespace morvex::host::gtk
