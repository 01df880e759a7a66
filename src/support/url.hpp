// WHATWG URL parsing: URL records, the basic URL parser (with state overrides, as the URL
// setters use it), host parsing and serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::support {

enum class UrlState {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialized host; "" is the empty host
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // segments; with an opaque path, its one text
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    bool includes_credentials() const { return !username.empty() || !password.empty(); }

    // The URL API's getters (protocol keeps its ':', search its '?', hash its '#').
    std::string href() const;
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
};

// Parses `input` against an optional base; nullopt on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The basic URL parser run on an existing record with a state override; false on failure.
// `url` may be partly changed when it fails, as the setters allow.
bool parse_url_with_override(std::string_view input, Url& url, UrlState state_override);

// Host parser: the serialized host, or nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class PercentEncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// UTF-8 percent-encodes every code point of `text` that is in `set`.
std::string percent_encode(std::string_view text, PercentEncodeSet set);
std::string percent_decode(std::string_view text);

}  // namespace morvex::support
