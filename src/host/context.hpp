// Everything the host needs from the compiled-in application context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/access/authority.hpp"
#include "host/config.hpp"
#include "support/semver.hpp"

namespace morvex::host {

class App;

struct PackageDescriptor {
    std::string name;
    support::SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view module_name;
};

// Content-security hash records: (kind, value).
struct CspHash {
    std::string_view kind;
    std::string_view value;
};

// The asset-table interface the host serves application content through.
class Assets {
  public:
    virtual ~Assets() = default;
    virtual void setup(App& app) = 0;
    // Exact-path look-up; a hit yields a new, decompressed buffer owned by the caller.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    struct Entry {
        std::string_view path;
        std::span<const std::uint8_t> stored;
    };
    virtual std::vector<Entry> iter() const = 0;
    virtual std::vector<CspHash> csp_hashes(std::string_view html_path) const = 0;
};

struct Icon {
    std::span<const std::uint8_t> rgba;  // row by row, 4 bytes per pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Page scripts every page receives at document start, in table order.
struct GlobalApiScripts {
    std::vector<std::string_view> scripts;
};

struct AppContext {
    ShellConfig config;
    PackageDescriptor package;
    std::optional<std::vector<std::uint8_t>> pinned_buffer;  // always absent here
    std::optional<Icon> default_window_icon;
    AccessAuthority authority;
    std::unique_ptr<Assets> assets;
    std::optional<GlobalApiScripts> global_api_scripts;
};

}  // namespace morvex::host
