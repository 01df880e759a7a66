// URL patterns (the WHATWG URL Pattern standard): constructor strings, pattern strings compiled
// once into one regular expression per component, and matching of URLs against them.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex::support {

struct Url;

// Thrown where the standard throws a TypeError.
class UrlPatternError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct UrlPatternInit {
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> hostname;
    std::optional<std::string> port;
    std::optional<std::string> pathname;
    std::optional<std::string> search;
    std::optional<std::string> hash;
    std::optional<std::string> base_url;

    bool operator==(const UrlPatternInit&) const = default;
};

struct UrlPatternOptions {
    bool ignore_case = false;
};

enum class UrlComponent { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
inline constexpr std::size_t kUrlComponentCount = 8;
std::string_view url_component_name(UrlComponent c);

struct UrlPatternComponentResult {
    std::string input;
    // Group names in order, each with its value (nullopt for a group that did not take part).
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
    std::array<UrlPatternComponentResult, kUrlComponentCount> components;
    const UrlPatternComponentResult& operator[](UrlComponent c) const {
        return components[static_cast<std::size_t>(c)];
    }
};

// Parses a constructor string into its component pattern strings.
UrlPatternInit parse_constructor_string(std::string_view input);

class UrlPattern {
  public:
    // A constructor string, optionally resolved against a base URL.
    static UrlPattern create(std::string_view input,
                             std::optional<std::string_view> base_url = std::nullopt,
                             UrlPatternOptions options = {});
    static UrlPattern create(const UrlPatternInit& init, UrlPatternOptions options = {});

    // Matching; nullopt for no match. An init with a base URL beside it throws.
    std::optional<UrlPatternResult> exec(std::string_view input,
                                         std::optional<std::string_view> base_url = {}) const;
    std::optional<UrlPatternResult> exec(const UrlPatternInit& input,
                                         std::optional<std::string_view> base_url = {}) const;
    bool test(std::string_view url) const { return exec(url).has_value(); }
    // Matches an already parsed URL.
    bool test(const Url& url) const;

    // The component's generated pattern string.
    const std::string& pattern(UrlComponent c) const;
    bool has_regexp_groups() const;

    struct Component;

  private:
    std::array<std::shared_ptr<const Component>, kUrlComponentCount> components_;
    std::optional<UrlPatternResult> match(
        const std::array<std::string, kUrlComponentCount>& in) const;
};

}  // namespace morvex::support
