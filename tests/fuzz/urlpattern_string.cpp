// URL patterns from constructor strings: "pattern\nbase\naddress" (base and address may be
// left out). exec and test must agree, and testing a parsed URL must agree with testing its
// text.
#include "check.hpp"
#include "support/url.hpp"
#include "support/urlpattern.hpp"

namespace {

using morvex::support::UrlPattern;
using morvex::support::UrlPatternError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lines = morvex::fuzz::split(morvex::fuzz::as_text(data, size), '\n');
    try {
        (void)morvex::support::parse_constructor_string(lines[0]);
    } catch (const UrlPatternError&) {
    }
    std::optional<std::string_view> base;
    if (lines.size() > 1 && !lines[1].empty()) base = lines[1];
    std::optional<UrlPattern> pattern;
    try {
        pattern = UrlPattern::create(lines[0], base);
    } catch (const UrlPatternError&) {
        return 0;
    }
    for (std::size_t c = 0; c < morvex::support::kUrlComponentCount; ++c)
        (void)pattern->pattern(static_cast<morvex::support::UrlComponent>(c));
    (void)pattern->has_regexp_groups();
    if (lines.size() < 3) return 0;
    const std::string_view address = lines[2];
    try {
        bool matched = pattern->exec(address).has_value();
        if (matched != pattern->test(address))
            morvex::fuzz::disagree("exec and test differ", lines[0], address);
        if (auto url = morvex::support::parse_url(address); url && pattern->test(*url) != matched)
            morvex::fuzz::disagree("testing the parsed URL differs", lines[0], address);
        if (base) (void)pattern->exec(address, *base);
    } catch (const UrlPatternError&) {
        // An engine limit: an error, never a silent "no match".
    }
    return 0;
}
