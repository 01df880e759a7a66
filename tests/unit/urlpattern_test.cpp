// URL patterns as the capability table compiles and uses them.
#include <gtest/gtest.h>

#include "host/access/acl.hpp"
#include "support/urlpattern.hpp"

namespace {

using morvex::host::compile_remote_url_pattern;
using morvex::support::UrlComponent;
using morvex::support::UrlPattern;
using morvex::support::UrlPatternError;
using morvex::support::UrlPatternInit;

UrlPatternInit pathname_init(const char* pathname) {
    UrlPatternInit init;
    init.pathname = pathname;
    return init;
}

struct PatternCase {
    const char* pattern;
    const char* url;
    bool match;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.pattern << " ~ " << c.url;
}

class RemotePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(RemotePattern, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(compile_remote_url_pattern(c.pattern).test(c.url), c.match)
        << c.pattern << " ~ " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemotePattern,
    ::testing::Values(
        PatternCase{"http://localhost:*/*", "http://localhost:41900/", true},
        PatternCase{"http://localhost:*/*", "http://localhost/", true},
        PatternCase{"http://localhost:*/*", "http://localhost:1/a/b/c?x=1#y", true},
        PatternCase{"http://localhost:*/**", "http://localhost:41900/", true},
        PatternCase{"http://localhost:*/**", "http://localhost:41900/a/b?c#d", true},
        PatternCase{"http://localhost:*/*", "https://localhost:41900/", false},
        PatternCase{"http://localhost:*/*", "http://127.0.0.1:41900/", false},
        PatternCase{"http://localhost:*/*", "http://user@localhost:41900/", true},
        PatternCase{"http://127.0.0.1:*/*", "http://127.0.0.1:41900/", true},
        PatternCase{"http://127.0.0.1:*/*", "http://127.1:41900/", true},
        PatternCase{"morvex-error://localhost/*", "morvex-error://localhost/index.html", true},
        PatternCase{"morvex-error://localhost/*", "morvex-error://other/index.html", false},
        // Hosts compare as the URL parser writes them: lower-cased for http, kept for others.
        PatternCase{"http://LOCALHOST:*/*", "http://localhost:41900/", true},
        PatternCase{"morvex-error://LocalHost/*", "morvex-error://LocalHost/index.html", true},
        PatternCase{"morvex-error://LocalHost/*", "morvex-error://localhost/index.html", false},
        PatternCase{"http://morvex-error.localhost/*", "http://morvex-error.localhost/i.html",
                    true},
        // Missing path, search and hash match anything; so does a bare "/".
        PatternCase{"http://localhost:41900", "http://localhost:41900/deep/page?q#h", true},
        PatternCase{"http://localhost:41900/", "http://localhost:41900/deep/page?q#h", true},
        PatternCase{"http://localhost:41900/app", "http://localhost:41900/app?q#h", true},
        PatternCase{"http://localhost:41900/app", "http://localhost:41900/other", false}));

TEST(UrlPattern, ComponentsOfAConstructorString) {
    // "*?" would read as an optional wildcard: the search prefix after a wildcard is escaped.
    auto p = UrlPattern::create("https://:sub.example.com/:id(\\d+)/*\\?q=:v#top");
    EXPECT_EQ(p.pattern(UrlComponent::Protocol), "https");
    EXPECT_EQ(p.pattern(UrlComponent::Hostname), ":sub.example.com");
    EXPECT_EQ(p.pattern(UrlComponent::Port), "");
    EXPECT_EQ(p.pattern(UrlComponent::Pathname), "/:id(\\d+)/*");
    EXPECT_EQ(p.pattern(UrlComponent::Search), "q=:v");
    EXPECT_EQ(p.pattern(UrlComponent::Hash), "top");
    EXPECT_TRUE(p.has_regexp_groups());
    auto r = p.exec("https://api.example.com/42/x/y?q=z#top");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->operator[](UrlComponent::Hostname).groups.at(0).second, "api");
    EXPECT_EQ(r->operator[](UrlComponent::Pathname).groups.at(0).second, "42");
    EXPECT_EQ(r->operator[](UrlComponent::Pathname).groups.at(1).second, "x/y");
    EXPECT_FALSE(p.test("https://api.example.com/x/y?q=z#top"));
}

TEST(UrlPattern, InvalidPatternsThrow) {
    for (const char* bad : {"http://localhost:(/", "http://h/:a/:a", "/relative/only",
                            "http://h/(?=x)", "http://h/{a", "http://h:99999/"})
        EXPECT_THROW(UrlPattern::create(bad), morvex::support::UrlPatternError) << bad;
}

// Regexp groups are ECMAScript with the "v" flag, whatever the engine would also take.
TEST(UrlPattern, RegexpGroupsRefuseWhatEcmaScriptRefuses) {
    for (const char* bad : {"((?R)):",
                            "(\\H):",
                            "https://(*ACCEPT)example.com/*",
                            "https://h/(\\Qa\\E)",
                            "https://h/(a\\K)",
                            "https://h/((?>a))",
                            "https://h/(a++)",
                            "https://h/(a*+)",
                            "https://h/(a{2}+)",
                            "https://h/((?|a))",
                            "https://h/((?#x)a)",
                            "https://h/((?P<n>a))",
                            "https://h/(\\h)",
                            "https://h/(\\R)",
                            "https://h/(\\z)",
                            "https://h/(\\A)",
                            "https://h/(\\x{41})",
                            "https://h/((?i)a)",
                            "https://h/(a{)",
                            "https://h/(])",
                            "https://h/([a-])",
                            "https://h/([(])",
                            "https://h/([a-z&&b])",
                            "https://h/([^\\q{ab}])",
                            "https://h/(\\2)"})
        EXPECT_THROW(UrlPattern::create(bad), UrlPatternError) << bad;
    // Before, PCRE2 took "(*ACCEPT)" as "stop here, matched" and so widened the pattern.
    try {
        auto p = UrlPattern::create("https://(*ACCEPT)example.com/*");
        EXPECT_FALSE(p.test("https://evil.test/"));
    } catch (const UrlPatternError&) {
    }
}

TEST(UrlPattern, ClassSetOperationsInRegexpGroups) {
    struct Case {
        const char* pathname;
        const char* input;
        const char* group;  // nullptr: no match
    };
    const Case cases[] = {
        {"/([[a-z]--a])", "/z", "z"},
        {"/([[a-z]--a])", "/a", nullptr},
        {"/([\\d&&[0-1]])", "/0", "0"},
        {"/([\\d&&[0-1]])", "/3", nullptr},
        {"/([[a-c][x-z]])", "/y", "y"},
        {"/([[a-c][x-z]])", "/m", nullptr},
        {"/([^[a-c]])", "/d", "d"},
        {"/([^[a-c]])", "/b", nullptr},
        {"/([\\w--[\\d_]]+)", "/abc", "abc"},
        {"/([\\w--[\\d_]]+)", "/ab1", nullptr},
        {"/([\\q{abc|d}]x)", "/abcx", "abcx"},
        {"/([\\q{abc|d}]x)", "/dx", "dx"},
        {"/([\\q{abc|d}]x)", "/ax", nullptr},
    };
    for (const auto& c : cases) {
        auto p = UrlPattern::create(pathname_init(c.pathname));
        auto r = p.exec(pathname_init(c.input));
        if (!c.group) {
            EXPECT_FALSE(r) << c.pathname << " ~ " << c.input;
            continue;
        }
        ASSERT_TRUE(r) << c.pathname << " ~ " << c.input;
        EXPECT_EQ((*r)[UrlComponent::Pathname].groups.at(0).second, c.group) << c.pathname;
    }
}

// A fixed pathname that starts with a backslash and collapses through ".." canonicalizes to
// less than the two characters the canonicalization adds and takes away again.
TEST(UrlPattern, PathnameThatCollapsesToNothing) {
    auto constructor = UrlPattern::create("https://h/:a\\\\..");
    EXPECT_EQ(constructor.pattern(UrlComponent::Pathname), "/:a");
    EXPECT_TRUE(constructor.test("https://h/x"));
    for (const char* pathname : {"\\\\..", "\\..", "\\\\.", "\\\\%2e%2e"}) {
        try {
            auto p = UrlPattern::create(pathname_init(pathname));
            (void)p.pattern(UrlComponent::Pathname);
        } catch (const UrlPatternError&) {
            // Our own error is as good an answer as a pattern.
        }
    }
}

// Runs of "*" compile so that matching takes linear time; the standard's expression for them
// nests quantifiers, on which a backtracking engine gives up.
TEST(UrlPattern, RunsOfFullWildcards) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"https://h/************************xxxxxx", "https://h/aaaaaaaaaaxxxxxx", true},
        {"https://h/************************xxxxxx", "https://h/aaaaaaaaaaxxxxx", false},
        {"https://h/************************xxxxxx", "https://h/xxxxxx", true},
        {"https://h/**", "https://h/a/b/c", true},
        {"https://h/a/**/b**", "https://h/a/x/y/bz", true},
        {"https://h/a/**/b**", "https://h/a/x/y/cz", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlPattern::create(c.pattern).test(c.url), c.match)
            << c.pattern << " ~ " << c.url;

    // The groups are those the standard's expression gives: the first wildcard of a run takes
    // all it can, the others nothing ("" or, for an optional one, no value).
    auto p = UrlPattern::create(pathname_init("/**(.*)?*+xx"));
    auto r = p.exec(pathname_init("/abcxx"));
    ASSERT_TRUE(r);
    const auto& groups = (*r)[UrlComponent::Pathname].groups;
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].second, "abc");
    EXPECT_EQ(groups[1].second, std::nullopt);
    EXPECT_EQ(groups[2].second, "");
}

#ifndef _WIN32
// A match the engine gives up on is an error: read as "no match", a refusing entry of the
// capability table would let the call through.
TEST(UrlPattern, EngineLimitIsAnErrorNotNoMatch) {
    auto p = UrlPattern::create(pathname_init("/((?:a+)+)b"));
    std::string input = "/" + std::string(40, 'a') + "cb";
    EXPECT_THROW(p.exec(pathname_init(input.c_str())), UrlPatternError);
    EXPECT_THROW(p.test("https://h" + input), UrlPatternError);
}
#endif

// A port is read as the URL parser's port setter reads it: tabs and newlines go, and the
// value ends at the first character that is not an ASCII digit.
TEST(UrlPattern, PortCanonicalization) {
    struct Case {
        const char* pattern_port;  // in a pattern init with protocol "http"
        const char* pattern;       // its pattern string; nullptr: the pattern is refused
    };
    const Case patterns[] = {
        {"80 ", "80"},      {"80x", "80"},    {"8\t0", "80"},     {"8\n0\r", "80"},
        {"8080/x", "8080"}, {"x80", nullptr}, {"99999", nullptr}, {"", ""},
    };
    for (const auto& c : patterns) {
        UrlPatternInit init;
        init.protocol = "http";
        init.port = c.pattern_port;
        if (!c.pattern) {
            EXPECT_THROW(UrlPattern::create(init), UrlPatternError) << c.pattern_port;
            continue;
        }
        EXPECT_EQ(UrlPattern::create(init).pattern(UrlComponent::Port), c.pattern)
            << c.pattern_port;
    }
    struct Input {
        const char* port;  // of an init matched against port pattern "8080"
        bool match;
    };
    const Input inputs[] = {{"8080", true},   {"8080x", true},    {"8080?x", true},
                            {"80\t80", true}, {"80\n8\r0", true}, {"808", false},
                            {"x8080", false}, {"8080 1", true}};
    UrlPatternInit pattern;
    pattern.port = "8080";
    auto p = UrlPattern::create(pattern);
    for (const auto& c : inputs) {
        UrlPatternInit input;
        input.port = c.port;
        EXPECT_EQ(p.exec(input).has_value(), c.match) << c.port;
    }
}

// A hostname is read as the URL parser's hostname setter reads it: tabs and newlines go, and
// the host ends at "/", "\\", "?" or "#".
TEST(UrlPattern, HostnameCanonicalization) {
    struct Case {
        const char* hostname;
        const char* pattern;  // nullptr: refused
    };
    const Case patterns[] = {
        {"bad#hostname", "bad"},
        {"bad/hostname", "bad"},
        {"bad\\\\hostname", "bad"},
        {"bad\nhostname", "badhostname"},
        {"bad\rhostname", "badhostname"},
        {"bad\thostname", "badhostname"},
        {"Example.COM/ignoredpath", "example.com"},
        {"bad hostname", nullptr},
        {"bad\\:hostname", nullptr},
        {"bad<hostname", nullptr},
        {"bad%hostname", nullptr},
        {"/nohost", nullptr},
    };
    for (const auto& c : patterns) {
        UrlPatternInit init;
        init.hostname = c.hostname;
        if (!c.pattern) {
            EXPECT_THROW(UrlPattern::create(init), UrlPatternError) << c.hostname;
            continue;
        }
        EXPECT_EQ(UrlPattern::create(init).pattern(UrlComponent::Hostname), c.pattern)
            << c.hostname;
    }

    UrlPatternInit init;
    init.protocol = "http";
    init.hostname = "example.com/ignoredpath";
    auto p = UrlPattern::create(init);
    EXPECT_TRUE(p.test("http://example.com/"));
    EXPECT_FALSE(p.test("http://example.org/"));
    UrlPatternInit input;
    input.hostname = "example.com?query";
    EXPECT_TRUE(p.exec(input).has_value() == false);  // the protocol "" is not "http"
    input.protocol = "http";
    EXPECT_TRUE(p.exec(input).has_value());

    // A group's "/" is no longer a reason to refuse the hostname; the fixed text ends there.
    auto grouped = UrlPattern::create("https://{sub.}?example{.com/}foo");
    EXPECT_EQ(grouped.pattern(UrlComponent::Hostname), "{sub.}?example.com");
    EXPECT_TRUE(grouped.test("https://example.com/foo"));
    EXPECT_TRUE(grouped.test("https://sub.example.com/foo"));
    EXPECT_FALSE(grouped.test("https://other.example.com/foo"));
}

}  // namespace
