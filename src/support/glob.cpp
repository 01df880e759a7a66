/*
 * Compiles a glob pattern into tokens once, then matches UTF-8 text against them one code point at
 * a time. The constructor turns each run of stars, each '?', each bracket set and each literal
 * into a token. matches walks the text and the tokens together and falls back to the last star on
 * a mismatch. An unclosed '[' throws GlobError at construction. There is no escape character, so a
 * backslash is an ordinary literal.
 */
#include "support/glob.hpp"

#include "support/utf8.hpp"

namespace morvex::support {

Glob::Glob(std::string_view pattern) : text_(pattern) {
    std::u32string p = utf8_decode(pattern);
    for (std::size_t i = 0; i < p.size(); ++i) {
        char32_t c = p[i];
        if (c == '*') {
            // A run of stars is one wildcard.
            if (tokens_.empty() || tokens_.back().kind != Kind::AnySequence)
                tokens_.push_back(Token{Kind::AnySequence, 0, false, {}});
        } else if (c == '?') {
            tokens_.push_back(Token{Kind::AnyChar, 0, false, {}});
        } else if (c == '[') {
            Token t{Kind::Set, 0, false, {}};
            std::size_t j = i + 1;
            // Because first is still true after the '!', a ']' that follows it is a member: "[!]]"
            // matches any character except ']'.
            if (j < p.size() && p[j] == '!') {
                t.negated = true;
                ++j;
            }
            // A ']' right after the opening bracket is a member, not the end.
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t lo = p[j];
                // A '-' between two members makes a range. A '-' before ']' stays literal, so
                // "[a-]" holds 'a' and '-'. A reversed range such as "[z-a]" contains nothing.
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    t.ranges.push_back({lo, p[j + 2]});
                    j += 3;
                } else {
                    t.ranges.push_back({lo, lo});
                    ++j;
                }
            }
            if (!closed) throw GlobError("unterminated bracket in glob pattern");
            tokens_.push_back(std::move(t));
            // i is left on the closing ']', and the loop's ++i moves past it.
            i = j;
        } else {
            tokens_.push_back(Token{Kind::Char, c, false, {}});
        }
    }
}

bool Glob::matches(std::string_view text) const {
    std::u32string s = utf8_decode(text);
    // Iterative matcher with one back-track point for the last star: linear for our patterns.
    std::size_t ti = 0, si = 0;
    // npos means no star has been seen yet, so a mismatch then fails at once.
    std::size_t star_t = std::string::npos, star_s = 0;
    auto single = [&](const Token& t, char32_t c) {
        switch (t.kind) {
            case Kind::Char:
                return t.ch == c;
            case Kind::AnyChar:
                return true;
            case Kind::Set: {
                bool in = false;
                for (const auto& r : t.ranges)
                    if (c >= r.lo && c <= r.hi) in = true;
                // Comparing against negated flips the membership result for a "[!...]" set.
                return in != t.negated;
            }
            default:
                return false;
        }
    };
    while (si < s.size()) {
        if (ti < tokens_.size() && tokens_[ti].kind == Kind::AnySequence) {
            star_t = ti++;
            star_s = si;
        } else if (ti < tokens_.size() && single(tokens_[ti], s[si])) {
            ++ti;
            ++si;
        } else if (star_t != std::string::npos) {
            // The star absorbs one more character, and matching restarts at the token after it.
            // For "*b" against "ab", 'b' fails against 'a', star_s becomes 1, and 'b' then matches
            // 'b'.
            ti = star_t + 1;
            si = ++star_s;
        } else {
            return false;
        }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Kind::AnySequence) ++ti;
    return ti == tokens_.size();
}

}  // namespace morvex::support
