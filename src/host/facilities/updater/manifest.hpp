// The release manifest the updater fetches from its endpoint:
//   {"version": "0.28.0", "notes": "...", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of .sig>"},
//                  "windows-x86_64": {...}}}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/semver.hpp"

namespace morvex::host::updater {

struct PlatformRelease {
    std::string url;        // https address of the package
    std::string signature;  // base64 of the minisign signature file
};

struct ReleaseManifest {
    support::SemVer version;
    std::string version_text;
    std::string notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformRelease> platforms;
};

// The key of the platform this program is built for ("linux-x86_64", "windows-x86_64").
std::string_view current_platform_key();

// True when `url` is an absolute https address with a host.
bool is_https_url(std::string_view url);

// Parses and checks the manifest text; an error text names what is wrong.
std::variant<ReleaseManifest, std::string> parse_release_manifest(std::string_view text);

}  // namespace morvex::host::updater
