/*
 * Finds and creates the folders where a kept web context stores site data, and builds the two
 * kinds of context. website_data_folders joins the roaming data folder and the cache home with the
 * application identifier. new_kept_context creates both with owner-only permissions before
 * building a website data manager on them with an SQLite cookie store; new_ephemeral_context keeps
 * nothing.
 */
#include "host/gtk/web_context.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/error.hpp"
#include "platform/folders.hpp"

namespace morvex::host::gtk {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> cache_home() {
    // An XDG_CACHE_HOME that is unset, empty or relative is ignored; HOME must be absolute too, or
    // no cache folder is known.
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v == '/') return fs::path(v);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    return fs::path(home) / ".cache";
}

}  // namespace

std::optional<WebsiteDataFolders> website_data_folders(const std::string& identifier) {
    auto data = platform::roaming_data_dir();
    auto cache = cache_home();
    if (!data || !cache) return std::nullopt;
    return WebsiteDataFolders{*data / identifier / "webview", *cache / identifier};
}

std::optional<std::string> make_private_folders(const fs::path& path) {
    fs::path at;
    // Walks the path one component at a time: "/a/b" tries "/", "/a" and "/a/b". EEXIST is
    // accepted only when the existing entry is a directory (a symlink to one counts), and its mode
    // is left unchanged.
    for (const auto& part : path) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) continue;
        const int err = errno;
        if (err != EEXIST)
            return "cannot create " + at.string() + ": " + platform::os_error_text(err);
        std::error_code ec;
        if (!fs::is_directory(at, ec)) return at.string() + " is not a folder";
    }
    return std::nullopt;
}

std::variant<WebKitWebContext*, std::string> new_kept_context(const WebsiteDataFolders& folders) {
    // The data folder is made first; an error on either one is returned as text and no context is
    // made.
    for (const auto& dir : {folders.data, folders.cache})
        if (auto err = make_private_folders(dir)) return *err;
    auto* manager =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                        "base-cache-directory", folders.cache.c_str(), nullptr);
    // Cookies otherwise live only as long as the process.
    const auto cookies = folders.data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    auto* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);  // the context keeps it
    return context;
}

WebKitWebContext* new_ephemeral_context() {
    return webkit_web_context_new_ephemeral();
}

}  // namespace morvex::host::gtk
