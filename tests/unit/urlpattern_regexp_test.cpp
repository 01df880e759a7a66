// The regular expressions behind URL patterns: ECMAScript syntax with the "v" flag, whatever
// the platform's engine would also take, and ECMAScript's answers from either engine.
#include <gtest/gtest.h>

#include "support/regexp.hpp"

namespace {

using morvex::support::Regexp;
using morvex::support::RegexpError;

// The groups of the first match as text; "<none>" for a group that did not take part.
std::optional<std::vector<std::string>> groups_of(const Regexp& re, std::string_view subject) {
    auto spans = re.exec(subject);
    if (!spans) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : *spans)
        out.push_back(s ? std::string(subject.substr(s->first, s->second - s->first))
                        : std::string("<none>"));
    return out;
}

struct MatchCase {
    const char* pattern;
    const char* subject;
    // The whole match and then each group, joined by "|"; nullptr: no match.
    const char* expected;
    bool ignore_case = false;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
    return out;
}

void check_matches(const MatchCase* begin, const MatchCase* end) {
    for (const MatchCase* c = begin; c != end; ++c) {
        Regexp re = Regexp::compile(c->pattern, c->ignore_case);
        auto got = groups_of(re, c->subject);
        EXPECT_EQ(re.test(c->subject), got.has_value()) << c->pattern;
        if (!c->expected) {
            EXPECT_FALSE(got) << c->pattern << " ~ " << c->subject << " -> " << joined(*got);
            continue;
        }
        ASSERT_TRUE(got) << c->pattern << " ~ " << c->subject;
        EXPECT_EQ(joined(*got), c->expected) << c->pattern << " ~ " << c->subject;
    }
}

TEST(Regexp, EcmaScriptMeaningsOfAsciiPatterns) {
    const MatchCase cases[] = {
        // Anchors: "$" only at the very end, never before a final newline.
        {"^a$", "a", "a"},
        {"^a$", "a\n", nullptr},
        {"a$", "ba", "a"},
        {"b(?m:$)", "a\nb\nc", "b"},
        {"^b", "a\nb", nullptr},
        // "." leaves out line terminators; "[^]" and "(?s:.)" take them.
        {"^.$", "\n", nullptr},
        {"^.$", "\r", nullptr},
        {"^[^]$", "\n", "\n"},
        {"^(?s:.)$", "\n", "\n"},
        // Class escapes.
        {"^\\d+$", "0129", "0129"},
        {"^\\w+$", "a_Z9", "a_Z9"},
        {"\\W", "ab-c", "-"},
        {"^\\s\\S$", "\tx", "\tx"},
        {"\\bfoo\\b", "a foo b", "foo"},
        {"\\Bo", "foo", "o"},
        // Escapes of characters.
        {"^\\x41\\u0042\\u{43}\\cJ\\t$", "ABC\n\t", "ABC\n\t"},
        {"^\\/\\.\\*\\[$", "/.*[", "/.*["},
        // Groups, backreferences (to a group not yet set: the empty string), names.
        {"^(a)(?:b)(c)?$", "ab", "ab|a|<none>"},
        {"^(a)\\1$", "aa", "aa|a"},
        {"^\\2(a)(b)$", "ab", "ab|a|b"},
        {"^(?<x>a)\\k<x>$", "aa", "aa|a"},
        {"^(?<$_a1>z)$", "z", "z|z"},
        // Quantifiers, greedy and lazy.
        {"^(a{2,3})(a*)$", "aaaaa", "aaaaa|aaa|aa"},
        {"^(a{2,3}?)(a*)$", "aaaaa", "aaaaa|aa|aaa"},
        {"^(a+?)", "aaa", "a|a"},
        {"^a{2}$", "aa", "aa"},
        {"^a{2,}$", "aaaa", "aaaa"},
        // Lookaheads.
        {"a(?=b)", "acab", "a"},
        {"a(?!b)", "abac", "a"},
        // Classes with the "v" flag: nesting, set operations, strings.
        {"^[[a-z]--[aeiou]]+$", "xyz", "xyz"},
        {"^[[a-z]--[aeiou]]+$", "xaz", nullptr},
        {"^[\\d&&[0-4]]+$", "0123", "0123"},
        {"^[\\d&&[0-4]]+$", "05", nullptr},
        {"^[[a-z]&&[^x]&&[^y]]+$", "abz", "abz"},
        {"^[[a-z]&&[^x]&&[^y]]$", "y", nullptr},
        {"^[^[a-c][x-z]]$", "d", "d"},
        {"^[^[a-c][x-z]]$", "y", nullptr},
        {"^[\\q{abc|ab|a}]", "abcd", "abc"},
        {"^[\\q{abc|ab|a}]c$", "abc", "abc"},
        {"^[\\q{}x]y$", "y", "y"},
        {"^[\\q{a|bc}--\\q{bc}]$", "bc", nullptr},
        {"^[\\q{a|bc}&&\\q{bc|d}]$", "bc", "bc"},
        {"^[]$", "", nullptr},
        {"^[\\-\\&\\!]+$", "-&!", "-&!"},
        {"^[[:alpha:]]+$", ":ah", ":ah"},
        {"^[[:alpha:]]$", "b", nullptr},
        // The "i" flag.
        {"^[[a-z]--[b]]$", "B", nullptr, true},
        {"^[[a-z]--[b]]$", "C", "C", true},
        {"^[^a]$", "A", nullptr, true},
        {"^(a)\\1$", "aA", "aA|a", true},
    };
    check_matches(std::begin(cases), std::end(cases));
}

#ifndef _WIN32
// Unicode meanings, lookbehinds, modifiers and references to groups that did not take part
// (the Windows engine runs over bytes, has no lookbehind, no property classes and no flags
// inside a pattern, and such a reference fails there; see the README's Windows section).
TEST(Regexp, EcmaScriptMeaningsBeyondTheWindowsEngine) {
    const MatchCase cases[] = {
        // A reference to a group that did not take part matches the empty string.
        {"^(?:(a)|b)\\1c$", "bc", "bc|<none>"},
        {"(?<=x)a", "yaxa", "a"},
        {"(?<!x)a$", "xa", nullptr},
        {"(?m:^b$)", "a\nb\nc", "b"},
        {"^a(?i:b)c$", "aBc", "aBc"},
        {"^a(?i:b)c$", "aBC", nullptr},
        {"^(?-i:a)b$", "aB", "aB", true},
        {"^(?-i:a)b$", "AB", nullptr, true},
        {"^.$", "\xC3\xA9", "\xC3\xA9"},
        {"^.$", "\xE2\x80\xA8", nullptr},
        {"^\\s$", "\xC2\xA0", "\xC2\xA0"},
        {"^\\s$", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"^\\w$", "\xC3\xA9", nullptr},
        {"^\\u{1F600}$", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"^\\uD83D\\uDE00$", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"^\\p{Lu}+$", "A\xC3\x89", "A\xC3\x89"},
        {"^\\p{Lu}$", "\xC3\xA9", nullptr},
        {"^\\p{General_Category=Decimal_Number}+$", "1\xD9\xA3", "1\xD9\xA3"},
        {"^\\P{L}$", "1", "1"},
        {"^\\p{Script=Greek}$", "\xCE\xB1", "\xCE\xB1"},
        {"^\\p{sc=Latn}$", "\xCE\xB1", nullptr},
        {"^\\p{scx=Grek}$", "\xCE\xB1", "\xCE\xB1"},
        {"^\\p{ASCII_Hex_Digit}+$", "fF09", "fF09"},
        {"^\\p{Any}$", "\xE2\x80\xA8", "\xE2\x80\xA8"},
        {"^\\p{Assigned}$", "a", "a"},
        {"^[\\p{L}--[a-z]]+$", "AB\xC3\xA9", "AB\xC3\xA9"},
        {"^[\\p{L}--[a-z]]$", "b", nullptr},
        {"^[^\\p{L}]$", "\xC3\xA9", nullptr},
        {"^\\u00e9$", "\xC3\x89", "\xC3\x89", true},
    };
    check_matches(std::begin(cases), std::end(cases));
}
#else
TEST(Regexp, WindowsEngineRefusesWhatItCannotRun) {
    for (const char* unsupported :
         {"(?<=x)a", "(?<!x)a", "(?m:^a)", "(?i:a)", "\\p{L}", "[\\p{L}]"})
        EXPECT_THROW(Regexp::compile(unsupported), RegexpError) << unsupported;
}
#endif

TEST(Regexp, RefusesWhatEcmaScriptRefuses) {
    for (const char* bad :
         {// PCRE2-only constructs.
          "(?R)", "(?1)", "(a)(?1)", "(?>a)", "(?|a|b)", "(?#note)a", "(?P<n>a)", "(?'n'a)",
          "(?(1)a|b)", "(*ACCEPT)a", "(*UTF)a", "(*CR)a", "a++", "a*+", "a?+", "a{2}+", "a{1,2}+",
          "\\Qa\\E", "a\\K", "\\H", "\\h", "\\R", "\\X", "\\A", "\\z", "\\Z", "\\G", "\\e", "\\a",
          "\\o{101}", "\\N", "\\g{1}", "\\x{41}", "\\C", "(?i)a", "\\p{^L}", "\\pL",
          // Not ECMAScript with the "u" or "v" flag.
          "a{", "a{1", "a{2,1}", "}", "]", "{1}", "*a", "a**", "(", ")", "a)", "[", "[a", "\\",
          "\\-", "\\q{a}", "\\c1", "\\u{110000}", "\\u12", "\\xZ1", "\\01", "\\1", "(a)\\2",
          "\\k<x>", "(?<x>a)\\k<y>", "(?<x>a)(?<x>b)", "(?<1a>x)", "(?<>x)", "(?=a)*", "(?<=a)+",
          "^*", "$+", "\\b{2}", "(?-:a)", "(?ii:a)", "(?i-i:a)", "(?x:a)", "\\p{Foo}",
          "\\p{sc=greek}", "\\p{gc=Foo}", "\\p{Letter=L}", "\\P{Any", "\\P{RGI_Emoji}",
          // Classes with the "v" flag.
          "[a-]", "[-a]", "[a--]", "[a&&]", "[a&&&b]", "[a-z&&b]", "[a&&b-c]", "[ab--c]",
          "[a--b&&c]", "[(]", "[)]", "[{]", "[}]", "[/]", "[|]", "[a&&b--c]", "[!!]", "[##]",
          "[..]", "[z-a]", "[\\d-z]", "[^\\q{ab}]", "[^\\q{}]", "[\\q{a]", "[\\q{\\d}]", "[\\1]",
          "[\\k<a>]"}) {
        EXPECT_THROW(Regexp::compile(bad), RegexpError) << bad;
    }
}

TEST(Regexp, GroupCountAndNestingLimit) {
    EXPECT_EQ(Regexp::compile("(a)(?:b)(?<n>c)((d)|e)").group_count(), 4u);
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "(?:";
    deep += "a";
    for (int i = 0; i < 1000; ++i) deep += ")";
    EXPECT_THROW(Regexp::compile(deep), RegexpError);
    std::string classes(1000, '[');
    EXPECT_THROW(Regexp::compile(classes), RegexpError);
}

#ifndef _WIN32
// The Windows engine has no step limit: there such a pattern runs on.
TEST(Regexp, EngineLimitIsAnError) {
    Regexp re = Regexp::compile("^(?:a+)+$");
    std::string subject = std::string(40, 'a') + "!";
    EXPECT_THROW(re.exec(subject), RegexpError);
    EXPECT_THROW(re.test(subject), RegexpError);
}
#endif

}  // namespace
