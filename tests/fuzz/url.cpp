// The URL parser: the first line is an address, the rest a base to resolve it against. Every
// URL it returns must serialize to an address that parses back to the same URL.
#include "support/url.hpp"
#include "check.hpp"

namespace {

using morvex::support::parse_url;
using morvex::support::Url;

void check(const Url& url) {
    const std::string href = url.href();
    auto again = parse_url(href);
    if (!again) morvex::fuzz::disagree("href does not parse", href, "(failure)");
    if (again->href() != href)
        morvex::fuzz::disagree("href does not parse back", href, again->href());
    // The getters must hold up on whatever the parser returned.
    (void)(url.protocol() + url.hostname() + url.port_text() + url.pathname() + url.search() +
           url.hash());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = morvex::fuzz::as_text(data, size);
    if (auto url = parse_url(text)) check(*url);
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    std::string_view input = text.substr(0, newline);
    auto base = parse_url(text.substr(newline + 1));
    if (!base) return 0;
    check(*base);
    if (auto url = parse_url(input, &*base)) check(*url);
    // Host parsing on its own, as the host setter and URL patterns run it.
    (void)morvex::support::parse_host(input, false);
    (void)morvex::support::parse_host(input, true);
    return 0;
}
