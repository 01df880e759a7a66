/*
 * Turns the release manifest text into a checked ReleaseManifest and judges package addresses.
 * parse_release_manifest stops at the first problem and returns its text, and each platform's url
 * must pass is_https_url, so every address it hands back has been checked before any fetch.
 * current_platform_key picks, at build time, the key a caller looks up in the platforms map.
 */
#include "host/facilities/updater/manifest.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "support/url.hpp"

namespace morvex::host::updater {

// Chosen at compile time: a Windows build always answers the Windows key, every other build the
// Linux one.
std::string_view current_platform_key() {
#if defined(_WIN32)
    return "windows-x86_64";
#else
    return "linux-x86_64";
#endif
}

bool is_https_url(std::string_view url) {
    // Written out in full, with nothing the URL parser would strip or read leniently, so that
    // the fetcher reads the address as it was checked.
    constexpr std::string_view kPrefix = "https://";
    if (url.size() <= kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kPrefix[i]) return false;
    // "https:///x" and the like: the parser would skip the extra slash and find a host.
    char first = url[kPrefix.size()];
    if (first == '/' || first == '?' || first == '#' || first == ':') return false;
    // Space, control bytes, DEL and a backslash anywhere in the address refuse it.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\') return false;
    auto parsed = support::parse_url(url);
    return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

std::variant<ReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
    // Parsed with exceptions off: a syntax error gives a discarded value instead of throwing.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::string("the release manifest is not valid JSON");
    if (!doc.is_object()) return std::string("the release manifest is not a JSON object");

    ReleaseManifest m;
    auto version = doc.find("version");
    if (version == doc.end()) return std::string("the release manifest has no \"version\"");
    if (!version->is_string())
        return std::string("the release manifest's \"version\" is not a string");
    m.version_text = version->get<std::string>();
    auto parsed = support::SemVer::parse(m.version_text);
    if (!parsed)
        return "the release manifest's version \"" + m.version_text +
               "\" is not a semantic version";
    m.version = *parsed;

    // An absent or null "notes" or "pub_date" leaves the field at its default; any other
    // non-string refuses the manifest.
    if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
        if (!notes->is_string())
            return std::string("the release manifest's \"notes\" is not a string");
        m.notes = notes->get<std::string>();
    }
    if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
        if (!date->is_string())
            return std::string("the release manifest's \"pub_date\" is not a string");
        m.pub_date = date->get<std::string>();
    }

    auto platforms = doc.find("platforms");
    if (platforms == doc.end()) return std::string("the release manifest has no \"platforms\"");
    if (!platforms->is_object())
        return std::string("the release manifest's \"platforms\" is not an object");
    // An empty "platforms" object passes this loop untouched and yields a manifest with no
    // platforms.
    for (auto& [key, entry] : platforms->items()) {
        const std::string where = "the release manifest's platform \"" + key + "\"";
        if (!entry.is_object()) return where + " is not an object";
        auto url = entry.find("url");
        if (url == entry.end() || !url->is_string()) return where + " has no \"url\"";
        auto sig = entry.find("signature");
        if (sig == entry.end() || !sig->is_string()) return where + " has no \"signature\"";
        PlatformRelease r{url->get<std::string>(), sig->get<std::string>()};
        if (!is_https_url(r.url))
            return where + " has a package address that is not https: " + r.url;
        if (r.signature.empty()) return where + " has an empty \"signature\"";
        m.platforms.emplace(key, std::move(r));
    }
    return m;
}

}  // namespace morvex::host::updater
