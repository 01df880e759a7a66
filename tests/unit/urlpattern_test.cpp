// URL patterns as the capability table compiles and uses them.
#include <gtest/gtest.h>

#include "host/access/acl.hpp"
#include "support/urlpattern.hpp"

namespace {

using morvex::host::compile_remote_url_pattern;
using morvex::support::UrlComponent;
using morvex::support::UrlPattern;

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

}  // namespace
