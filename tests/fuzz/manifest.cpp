// The release manifest the updater fetches: every package address it accepts is https.
#include <variant>

#include "check.hpp"
#include "host/facilities/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = morvex::host::updater;
    std::string_view text = morvex::fuzz::as_text(data, size);
    (void)up::is_https_url(text);
    auto result = up::parse_release_manifest(text);
    // Only a parsed manifest is checked; any other alternative in the result ends the run with 0,
    // and each platform's address must pass the same https check.
    if (auto* manifest = std::get_if<up::ReleaseManifest>(&result))
        for (const auto& [platform, release] : manifest->platforms)
            if (!up::is_https_url(release.url))
                morvex::fuzz::disagree("a package address is not https", platform, release.url);
    return 0;
}
