/*
 * Assembles the program's AppContext from data compiled into the image: the shell configuration,
 * the embedded asset table, a package descriptor parsed from the version text, the access
 * authority, a 256 by 256 window icon and five page scripts. build_app_context makes each part and
 * then moves it into the context. A version that does not parse throws std::invalid_argument, and
 * an icon of the wrong byte count throws std::logic_error; either way no context is returned.
 * run_context_thread only forwards to it.
 */
#include <stdexcept>
#include <string>

#include "context/access.hpp"
#include "context/context.hpp"

// Page scripts and the window icon, compiled into the program image.
extern const unsigned char morvex_api_core_js[];
extern const std::size_t morvex_api_core_js_size;
extern const unsigned char morvex_api_log_js[];
extern const std::size_t morvex_api_log_js_size;
extern const unsigned char morvex_api_opener_js[];
extern const std::size_t morvex_api_opener_js_size;
extern const unsigned char morvex_api_shell_js[];
extern const std::size_t morvex_api_shell_js_size;
extern const unsigned char morvex_api_updater_js[];
extern const std::size_t morvex_api_updater_js_size;
extern const unsigned char morvex_default_icon_rgba[];
extern const std::size_t morvex_default_icon_rgba_size;

namespace morvex::context {

namespace {

constexpr std::string_view kAuthors = "Morvex";
constexpr std::string_view kDescription = "Morvex: desktop shell on GTK";

// A view over the embedded bytes, with no copy. The explicit size means the scripts need no
// terminating NUL.
std::string_view text_of(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

host::PackageDescriptor build_package_descriptor(std::string_view version_text) {
    const std::string text(version_text);
    // parse gives an empty result for text it rejects, and the exception then quotes that text.
    auto version = support::SemVer::parse(text);
    if (!version) throw std::invalid_argument("invalid package version: " + text);
    host::PackageDescriptor p;
    p.name = "Morvex";
    p.version = std::move(*version);
    p.authors = kAuthors;
    p.description = kDescription;
    // The module name reuses the authors string, Morvex.
    p.module_name = kAuthors;
    return p;
}

host::Icon default_window_icon() {
    // 262144 bytes is 256 by 256 pixels at four bytes each, the size png_to_rgba writes for a 256
    // by 256 image.
    static_assert(kDefaultIconSize * kDefaultIconSize * 4 == 262144);
    if (morvex_default_icon_rgba_size != std::size_t{kDefaultIconSize} * kDefaultIconSize * 4)
        throw std::logic_error("the embedded window icon has the wrong size");
    host::Icon icon;
    // The span views the embedded array without copying it.
    icon.rgba =
        std::span<const std::uint8_t>(morvex_default_icon_rgba, morvex_default_icon_rgba_size);
    icon.width = kDefaultIconSize;
    icon.height = kDefaultIconSize;
    return icon;
}

host::GlobalApiScripts global_api_scripts() {
    // The core page API first: the other four attach to the object it defines.
    return host::GlobalApiScripts{{
        text_of(morvex_api_core_js, morvex_api_core_js_size),
        text_of(morvex_api_log_js, morvex_api_log_js_size),
        text_of(morvex_api_opener_js, morvex_api_opener_js_size),
        text_of(morvex_api_shell_js, morvex_api_shell_js_size),
        text_of(morvex_api_updater_js, morvex_api_updater_js_size),
    }};
}

host::AppContext build_app_context(EmbeddedAssetTable assets, std::string_view version_text) {
    host::ShellConfig config = build_shell_config();
    // The table moves to the heap and the context takes ownership of it through ctx.assets.
    auto asset_object = std::make_unique<EmbeddedAssetTable>(std::move(assets));
    host::PackageDescriptor package = build_package_descriptor(version_text);
    host::AccessAuthority authority = build_access_authority();

    host::AppContext ctx;
    ctx.config = std::move(config);
    ctx.package = std::move(package);
    ctx.pinned_buffer = std::nullopt;
    ctx.default_window_icon = default_window_icon();
    ctx.authority = std::move(authority);
    ctx.assets = std::move(asset_object);
    ctx.global_api_scripts = global_api_scripts();
    return ctx;
}

host::AppContext run_context_thread(EmbeddedAssetTable assets, std::string_view version_text) {
    return build_app_context(std::move(assets), version_text);
}

}  // namespace morvex::context
