// Shell-style glob matching of window and web-view labels.
#include <gtest/gtest.h>

#include "support/glob.hpp"

namespace {

using morvex::support::Glob;

struct GlobCase {
    const char* pattern;
    const char* text;
    bool match;
};

// Lets gtest print a failing parameter as pattern ~ text instead of a byte dump.
void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << c.pattern << " ~ " << c.text;
}

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(Glob(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Matching covers the whole string and is case-sensitive. * may match nothing and crosses /, and ?
// takes the two-byte UTF-8 sequence as one character. A ] right after [ or [! is literal, and so
// is a trailing - inside a bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    ::testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "main2", false},
                      GlobCase{"main", "mai", false}, GlobCase{"main", "Main", false},
                      GlobCase{"main", "", false}, GlobCase{"", "", true}, GlobCase{"*", "", true},
                      GlobCase{"*", "any label", true}, GlobCase{"**", "a/b/c", true},
                      GlobCase{"ma*", "main", true}, GlobCase{"*in", "main", true},
                      GlobCase{"*in", "mains", false}, GlobCase{"a*b*c", "aXXbYYc", true},
                      GlobCase{"a*b*c", "aXXbYY", false}, GlobCase{"a*a*a", "aaaa", true},
                      GlobCase{"m?in", "main", true}, GlobCase{"m?in", "min", false},
                      GlobCase{"?", "\xc3\xa9", true}, GlobCase{"[a-c]x", "bx", true},
                      GlobCase{"[a-c]x", "dx", false}, GlobCase{"[!a-c]x", "bx", false},
                      GlobCase{"[!a-c]x", "dx", true}, GlobCase{"[abc]", "c", true},
                      GlobCase{"[]]", "]", true}, GlobCase{"[!]]", "]", false},
                      GlobCase{"[a-]", "-", true}, GlobCase{"win-[0-9]*", "win-42", true},
                      GlobCase{"win-[0-9]*", "win-x", false}));

// Patterns are checked when the Glob is built: a [ with no closing ] throws GlobError.
TEST(Glob, UnterminatedBracketDoesNotCompile) {
    EXPECT_THROW(Glob("ma[in"), morvex::support::GlobError);
    EXPECT_THROW(Glob("[!"), morvex::support::GlobError);
}

}  // namespace
