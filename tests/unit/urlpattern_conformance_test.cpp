// URL Pattern conformance: the web-platform-tests data kept in tests/data/urlpattern.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/url.hpp"
#include "support/urlpattern.hpp"

namespace {

using morvex::support::kUrlComponentCount;
using morvex::support::UrlComponent;
using morvex::support::UrlPattern;
using morvex::support::UrlPatternInit;
using morvex::support::UrlPatternOptions;
using nlohmann::json;

// Component names in UrlComponent order, protocol at 0 through hash at 7; the init fields in
// init_from and the numeric cases in default_component rely on this order.
constexpr const char* kNames[] = {"protocol", "username", "password", "hostname",
                                  "port",     "pathname", "search",   "hash"};

// Copies each component the JSON object names, plus baseURL, into the init; components it does not
// name stay unset. A value that is not a string makes get<std::string>() throw.
UrlPatternInit init_from(const json& j) {
    UrlPatternInit i;
    std::optional<std::string>* fields[] = {&i.protocol, &i.username, &i.password, &i.hostname,
                                            &i.port,     &i.pathname, &i.search,   &i.hash};
    for (std::size_t c = 0; c < kUrlComponentCount; ++c)
        if (j.contains(kNames[c])) *fields[c] = j[kNames[c]].get<std::string>();
    if (j.contains("baseURL")) i.base_url = j["baseURL"].get<std::string>();
    return i;
}

// The pattern string a component gets when the entry does not list it: empty where the entry
// says so, the pattern's own text, the base URL's value where no earlier component was given,
// otherwise the wildcard.
std::string default_component(const json& e, std::size_t c) {
    // An entry may list components whose expected pattern is the empty string in place of the
    // usual default.
    if (e.contains("exactly_empty_components")) {
        auto list = e["exactly_empty_components"].get<std::vector<std::string>>();
        if (std::find(list.begin(), list.end(), kNames[c]) != list.end()) return "";
    }
    const json& p = e["pattern"];
    std::optional<std::string> base_text;
    // The first pattern element is either a constructor string or an init object; only an object
    // names components directly.
    bool object = !p.empty() && p[0].is_object();
    if (object && p[0].contains(kNames[c])) return p[0][kNames[c]].get<std::string>();
    if (object && p[0].contains("baseURL")) base_text = p[0]["baseURL"].get<std::string>();
    // A second pattern element that is a string is a base URL and overrides any baseURL in the
    // init.
    if (p.size() > 1 && p[1].is_string()) base_text = p[1].get<std::string>();
    // Username (1) and password (2) never take a value from the base URL, and without a usable
    // base every unlisted component is the wildcard.
    if (!base_text || c == 1 || c == 2) return "*";
    auto base = morvex::support::parse_url(*base_text);
    if (!base) return "*";
    // For each component, the components that come before it; if the init names any of them, the
    // base URL's value no longer applies. Example: an init naming hostname (3) makes port (4)
    // default to "*" even with a base URL.
    static const std::vector<std::vector<std::size_t>> earlier = {
        {}, {}, {}, {0}, {0, 3}, {0, 3, 4}, {0, 3, 4, 5}, {0, 3, 4, 5, 6}};
    if (object)
        for (auto k : earlier[c])
            if (p[0].contains(kNames[k])) return "*";
    // Escapes the pattern syntax characters so the base URL's text matches only literally: "a+b"
    // becomes "a\+b".
    auto esc = [](const std::string& s) {
        std::string out;
        for (char ch : s) {
            if (std::string_view("+*?:{}()\\").find(ch) != std::string_view::npos) out += '\\';
            out += ch;
        }
        return out;
    };
    switch (c) {
        case 0:
            return esc(base->scheme);
        case 3:
            return esc(base->host.value_or(""));
        case 4:
            // A port is digits only, so it goes through without escaping.
            return base->port_text();
        case 5:
            return esc(base->pathname());
        case 6:
            return esc(base->query.value_or(""));
        default:
            return esc(base->fragment.value_or(""));
    }
}

// Runs one entry; returns the reason it fails, or empty when it passes.
std::string run_entry(const json& e) {
    const json& p = e["pattern"];
    std::optional<UrlPattern> pattern;
    UrlPatternInit effective;
    bool threw = false;
    try {
        UrlPatternOptions options;
        // ignoreCase is taken from whichever later pattern element is an object holding it; when
        // several do, the last one wins.
        for (std::size_t i = 1; i < p.size(); ++i)
            if (p[i].is_object() && p[i].contains("ignoreCase"))
                options.ignore_case = p[i]["ignoreCase"].get<bool>();
        std::optional<std::string> base;
        if (p.size() > 1 && p[1].is_string()) base = p[1].get<std::string>();
        if (p.empty()) {
            pattern = UrlPattern::create(UrlPatternInit{}, options);
        } else if (p[0].is_string()) {
            effective = morvex::support::parse_constructor_string(p[0].get<std::string>());
            if (base) effective.base_url = base;
            pattern = UrlPattern::create(
                p[0].get<std::string>(),
                base ? std::optional<std::string_view>(*base) : std::nullopt, options);
        } else {
            // An init beside a base URL is refused, as by the standard's constructor.
            if (base) throw morvex::support::UrlPatternError("init with base URL");
            effective = init_from(p[0]);
            pattern = UrlPattern::create(effective, options);
        }
    } catch (const morvex::support::UrlPatternError&) {
        threw = true;
    }
    // expected_obj is the string "error", an object of expected pattern strings, or absent, in
    // which case every component is compared with its default.
    const json& expected_obj = e.value("expected_obj", json::object());
    if (expected_obj.is_string() && expected_obj == "error")
        return threw ? "" : "constructor did not throw";
    if (threw) return "constructor threw";
    for (std::size_t c = 0; c < kUrlComponentCount; ++c) {
        std::string want = expected_obj.contains(kNames[c])
                               ? expected_obj[kNames[c]].get<std::string>()
                               : default_component(e, c);
        const std::string& got = pattern->pattern(static_cast<UrlComponent>(c));
        if (got != want)
            return std::string(kNames[c]) + " pattern \"" + got + "\", expected \"" + want + "\"";
    }
    if (!e.contains("inputs")) return "";
    const json& inputs = e["inputs"];
    // A missing expected_match reads as null, which means no match is expected.
    const json& expected = e.value("expected_match", json());
    std::optional<morvex::support::UrlPatternResult> result;
    threw = false;
    try {
        std::optional<std::string> base;
        // A second input element is read as a base URL string for exec.
        if (inputs.size() > 1) base = inputs[1].get<std::string>();
        auto b = base ? std::optional<std::string_view>(*base) : std::nullopt;
        if (inputs.empty())
            result = pattern->exec(UrlPatternInit{}, b);
        else if (inputs[0].is_string())
            result = pattern->exec(inputs[0].get<std::string>(), b);
        else
            result = pattern->exec(init_from(inputs[0]), b);
    } catch (const morvex::support::UrlPatternError&) {
        threw = true;
    }
    if (expected.is_string() && expected == "error") return threw ? "" : "exec did not throw";
    if (threw) return "exec threw";
    if (expected.is_null()) return result ? "matched, expected no match" : "";
    if (!result) return "no match, expected a match";
    std::vector<std::string> exactly_empty;
    if (e.contains("exactly_empty_components"))
        exactly_empty = e["exactly_empty_components"].get<std::vector<std::string>>();
    for (std::size_t c = 0; c < kUrlComponentCount; ++c) {
        json want;
        if (expected.contains(kNames[c])) {
            want = expected[kNames[c]];
        } else {
            // An unlisted component must have matched empty input; its group "0" is the wildcard's
            // empty match unless the entry marks the component exactly empty, in which case no
            // groups are expected.
            want = {{"input", ""}, {"groups", json::object()}};
            if (std::find(exactly_empty.begin(), exactly_empty.end(), kNames[c]) ==
                exactly_empty.end())
                want["groups"]["0"] = "";
        }
        const auto& got = (*result)[static_cast<UrlComponent>(c)];
        if (got.input != want["input"].get<std::string>())
            return std::string(kNames[c]) + " input \"" + got.input + "\"";
        json got_groups = json::object();
        // A group that did not take part becomes JSON null, so it compares unequal to an expected
        // empty string.
        for (const auto& [name, value] : got.groups)
            got_groups[name] = value ? json(*value) : json();
        if (got_groups != want["groups"])
            return std::string(kNames[c]) + " groups " + got_groups.dump() + ", expected " +
                   want["groups"].dump();
    }
    return "";
}

TEST(UrlPatternConformance, WebPlatformTestData) {
    const std::filesystem::path file =
        std::filesystem::path(MORVEX_TEST_DATA_DIR) / "urlpattern" / "urlpatterntestdata.json";
    std::ifstream in(file);
    ASSERT_TRUE(in) << "conformance data missing: " << file;
    json data = json::parse(in);
    ASSERT_TRUE(data.is_array() && !data.empty()) << file;
    std::size_t passed = 0;
    // Every entry runs even after failures; each failing one adds one non-fatal failure carrying
    // its index, pattern, inputs and reason.
    for (std::size_t i = 0; i < data.size(); ++i) {
        const json& e = data[i];
        std::string why = run_entry(e);
        if (why.empty()) {
            ++passed;
            continue;
        }
        ADD_FAILURE() << "#" << i << " " << e["pattern"].dump() << " "
                      << (e.contains("inputs") ? e["inputs"].dump() : "") << ": " << why;
    }
    // The pass count is printed and also recorded as test properties, so it shows in both the
    // console output and the test report.
    std::cout << "URL Pattern conformance: " << passed << " of " << data.size()
              << " entries pass\n";
    RecordProperty("passed", static_cast<int>(passed));
    RecordProperty("entries", static_cast<int>(data.size()));
}

}  // namespace
