// The compiled-in application context: configuration, package identity, embedded assets,
// window icon, page scripts and the access authority, assembled on the context thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/context.hpp"

namespace morvex::context {

// The version the package carries, as text; parsed when the context is built.
inline constexpr std::string_view kPackageVersionText = "0.27.1";

inline constexpr std::uint32_t kDefaultIconSize = 256;

// The embedded assets: asset path -> Brotli-compressed bytes in the program image. One entry,
// "/index.html", the splash page. Owns nothing; copying it is cheap.
class EmbeddedAssetTable final : public host::Assets {
  public:
    EmbeddedAssetTable();

    void setup(host::App& app) override;
    // Exact path text; each hit decompresses anew into a buffer the caller owns.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<Entry> iter() const override;
    std::vector<host::CspHash> csp_hashes(std::string_view html_path) const override;

  private:
    std::vector<Entry> entries_;
    std::vector<host::CspHash> global_hashes_;
};

host::ShellConfig build_shell_config();

// Throws std::invalid_argument when `version_text` is not a semantic version.
host::PackageDescriptor build_package_descriptor(std::string_view version_text);

// 256 x 256 RGBA, row by row, borrowed from the program image.
host::Icon default_window_icon();

// The five page scripts, in the order every page receives them.
host::GlobalApiScripts global_api_scripts();

// Builds the whole context. Throws when a part cannot be built (for example a version text that
// does not parse); the caller's thread then ends without a result.
host::AppContext build_app_context(EmbeddedAssetTable assets,
                                   std::string_view version_text = kPackageVersionText);

// Body of the context thread: builds the context from the asset table handed over to it.
host::AppContext run_context_thread(EmbeddedAssetTable assets,
                                    std::string_view version_text = kPackageVersionText);

}  // namespace morvex::context
