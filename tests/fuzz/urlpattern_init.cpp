// URL patterns from init dictionaries: "key=value" fields separated by U+001F, the pattern's
// before a U+001E and the matched init's after it. Keys: protocol, username, password,
// hostname, port, pathname, search, hash, baseURL; a field "ignoreCase" sets the option.
#include "check.hpp"
#include "support/urlpattern.hpp"

namespace {

using morvex::support::UrlPattern;
using morvex::support::UrlPatternError;
using morvex::support::UrlPatternInit;

// A field is split at its first '=', so a value may itself contain '='; the key alone is compared
// for ignoreCase, so even a bare "ignoreCase" field sets the option.
UrlPatternInit read_init(std::string_view record, bool& ignore_case) {
    UrlPatternInit init;
    // split always returns at least one piece, so an empty record gives one empty field, which
    // sets nothing.
    for (std::string_view field : morvex::fuzz::split(record, '\x1F')) {
        auto eq = field.find('=');
        std::string_view key = field.substr(0, eq);
        if (key == "ignoreCase") ignore_case = true;
        if (eq == std::string_view::npos) continue;
        std::string value(field.substr(eq + 1));
        if (key == "protocol") init.protocol = value;
        if (key == "username") init.username = value;
        if (key == "password") init.password = value;
        if (key == "hostname") init.hostname = value;
        if (key == "port") init.port = value;
        if (key == "pathname") init.pathname = value;
        if (key == "search") init.search = value;
        if (key == "hash") init.hash = value;
        // Unknown keys are dropped, and a repeated key keeps its last value: "port=1\x1Fport=2"
        // leaves port "2".
        if (key == "baseURL") init.base_url = value;
    }
    return init;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // split always returns at least one piece, so records[0] exists even for empty input.
    auto records = morvex::fuzz::split(morvex::fuzz::as_text(data, size), '\x1E');
    bool ignore_case = false;
    UrlPatternInit init = read_init(records[0], ignore_case);
    std::optional<UrlPattern> pattern;
    try {
        // An init that cannot build a pattern throws UrlPatternError, and the run ends there.
        pattern = UrlPattern::create(init, {ignore_case});
    } catch (const UrlPatternError&) {
        return 0;
    }
    for (std::size_t c = 0; c < morvex::support::kUrlComponentCount; ++c)
        (void)pattern->pattern(static_cast<morvex::support::UrlComponent>(c));
    if (records.size() < 2) return 0;
    // The second record's ignoreCase field is read but discarded; the option is taken only from
    // the pattern's record.
    bool unused = false;
    UrlPatternInit input = read_init(records[1], unused);
    try {
        (void)pattern->exec(input);
    } catch (const UrlPatternError&) {
    }
    return 0;
}
