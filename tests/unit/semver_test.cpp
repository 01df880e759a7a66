/*
 * Tests parsing, printing and ordering of semantic version texts. `SemVer::parse` returns an empty
 * result for any refused text; otherwise it gives numeric major, minor and patch parts plus
 * pre-release and build identifier lists, and `to_string` must reproduce the input exactly.
 * `compare_precedence` returns a std::strong_ordering that ignores build metadata.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/semver.hpp"

using morvex::support::compare_precedence;
using morvex::support::SemVer;

// Pre-release and build parts split on dots only, so "1-x" stays one identifier. Build identifiers
// keep leading zeros, as in "007-a".
TEST(SemVer, ParsesTheParts) {
    auto v = SemVer::parse("0.27.1");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 27u);
    EXPECT_EQ(v->patch, 1u);
    EXPECT_TRUE(v->pre.empty());
    EXPECT_TRUE(v->build.empty());

    auto w = SemVer::parse("1.2.3-rc.1-x.0+build.007-a");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->pre, (std::vector<std::string>{"rc", "1-x", "0"}));
    EXPECT_EQ(w->build, (std::vector<std::string>{"build", "007-a"}));
}

// Each text must parse and print back byte for byte, including parts at the largest 64-bit value
// and runs of hyphens.
TEST(SemVer, AcceptsValidTextsAndWritesThemBackUnchanged) {
    const char* valid[] = {
        "0.0.4",
        "1.2.3",
        "10.20.30",
        "1.1.2-prerelease+meta",
        "1.1.2+meta",
        "1.1.2+meta-valid",
        "1.0.0-alpha",
        "1.0.0-beta",
        "1.0.0-alpha.beta",
        "1.0.0-alpha.beta.1",
        "1.0.0-alpha.1",
        "1.0.0-alpha0.valid",
        "1.0.0-alpha.0valid",
        "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
        "1.0.0-rc.1+build.1",
        "2.0.0-rc.1+build.123",
        "1.2.3-beta",
        "10.2.3-DEV-SNAPSHOT",
        "1.2.3-SNAPSHOT-123",
        "2.0.0+build.1848",
        "2.0.1-alpha.1227",
        "1.0.0-alpha+beta",
        "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
        "1.2.3----R-S.12.9.1--.12+meta",
        "1.2.3----RC-SNAPSHOT.12.9.1--.12",
        "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
        "18446744073709551615.18446744073709551615.18446744073709551615",
        "1.0.0-0A.is.legal",
        "1.0.0-x-y-z.--",
        "1.0.0+21AF26D3----117B344092BD",
    };
    for (const char* text : valid) {
        auto v = SemVer::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), text);
    }
}

// Refused texts include: fewer or more than three numeric parts, an empty pre-release or build
// part, and leading zeros in numeric parts or numeric pre-release identifiers. Also refused:
// surrounding spaces, a "v" prefix, non-ASCII, a second '+', and parts above 18446744073709551615.
TEST(SemVer, RefusesInvalidTexts) {
    const char* invalid[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-+",
        "1.2.3-+123",
        "+invalid",
        "-invalid",
        "-invalid+invalid",
        "-invalid.01",
        "alpha",
        "alpha.beta",
        "alpha.beta.1",
        "alpha.1",
        "alpha+beta",
        "alpha_beta",
        "alpha.",
        "alpha..",
        "beta",
        "1.0.0-alpha_beta",
        "-alpha.",
        "1.0.0-alpha..",
        "1.0.0-alpha..1",
        "1.0.0-alpha...1",
        "1.0.0-alpha....1",
        "1.0.0-alpha.....1",
        "1.0.0-alpha......1",
        "1.0.0-alpha.......1",
        "01.1.1",
        "1.01.1",
        "1.1.01",
        "1.2.3.DEV",
        "1.2-SNAPSHOT",
        "1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788",
        "1.2-RC-SNAPSHOT",
        "-1.0.3-gamma+b7718",
        "+justmeta",
        "9.8.7+meta+meta",
        "9.8.7-whatever+meta+meta",
        "1.0.0-01",
        "1.0.0-rc.01",
        "1.0.0+meta.",
        "1.0.0+.meta",
        " 1.0.0",
        "1.0.0 ",
        "v1.0.0",
        "1.0.0-é",
        "18446744073709551616.0.0",
        "99999999999999999999999.999999999999999999.99999999999999999",
    };
    for (const char* text : invalid) EXPECT_FALSE(SemVer::parse(text)) << text;
}

// The chain is in ascending order, so comparing indices gives the expected ordering for every pair
// in both directions. Numeric identifiers compare as numbers ("beta.2" < "beta.11") and below
// alphanumeric ones; "A" precedes "a" by ASCII. A pre-release precedes its release ("1.0.0-rc.1" <
// "1.0.0").
TEST(SemVer, PrecedenceFollowsTheChain) {
    const char* chain[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1-0",
        "1.0.1",       "1.1.0",         "1.10.0",
        "2.0.0-0.3.7", "2.0.0-0.x",     "2.0.0-1",
        "2.0.0-10",    "2.0.0-A",       "2.0.0-a",
        "2.0.0-alpha", "2.0.0",         "10.0.0",
    };
    std::vector<SemVer> vs;
    for (const char* t : chain) {
        auto v = SemVer::parse(t);
        ASSERT_TRUE(v) << t;
        vs.push_back(*v);
    }
    for (std::size_t i = 0; i < vs.size(); ++i) {
        for (std::size_t j = 0; j < vs.size(); ++j) {
            // size_t <=> size_t yields std::strong_ordering, the same type compare_precedence
            // returns.
            auto expected = i <=> j;
            EXPECT_EQ(compare_precedence(vs[i], vs[j]), expected) << chain[i] << " vs " << chain[j];
        }
    }
}

// a and b differ only in build, as do c and d, so each pair is equal. a is still below c because a
// has a pre-release.
TEST(SemVer, BuildMetadataDoesNotAffectPrecedence) {
    auto a = SemVer::parse("1.0.0-alpha+001");
    auto b = SemVer::parse("1.0.0-alpha+exp.sha.5114f85");
    auto c = SemVer::parse("1.0.0+20130313144700");
    auto d = SemVer::parse("1.0.0");
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(*c, *d), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(*a, *c), std::strong_ordering::less);
}
