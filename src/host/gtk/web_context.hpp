// The web contexts of the windows' web views. A window that is not incognito keeps its pages'
// data (cookies, local storage, IndexedDB, cache) between runs in folders of the application's
// own; an incognito window's context keeps nothing.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace morvex::host::gtk {

// Where the pages' data is kept.
struct WebsiteDataFolders {
    std::filesystem::path data;   // website data, the cookie store among it
    std::filesystem::path cache;  // the HTTP cache and the like
};

// The folders of the application `identifier`: $XDG_DATA_HOME/<identifier>/webview and
// $XDG_CACHE_HOME/<identifier> (defaults ~/.local/share and ~/.cache); nothing when no home
// is known.
std::optional<WebsiteDataFolders> website_data_folders(const std::string& identifier);

// Makes every missing folder of `path` with mode 0700 (an existing one is left as it is); an
// error text when one cannot be made or is not a folder.
std::optional<std::string> make_private_folders(const std::filesystem::path& path);

// A context whose data lives in `folders` (made when missing), with persistent cookies.
std::variant<WebKitWebContext*, std::string> new_kept_context(const WebsiteDataFolders& folders);
WebKitWebContext* new_ephemeral_context();

}  // namespace morvex::host::gtk
