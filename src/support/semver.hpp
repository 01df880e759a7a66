// Semantic Versioning 2.0.0 versions: parsing, text form and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::support {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build metadata identifiers, in order

    // Strict parse of the whole text; nullopt when it is not a valid version.
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence: build metadata is ignored; a pre-release sorts before its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace morvex::support
