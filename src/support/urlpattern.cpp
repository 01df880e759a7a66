/*
 * Compiles URL patterns into one anchored regular expression per URL component and matches URLs
 * against them. Each component's pattern string is tokenized, parsed by PatternParser into parts
 * (fixed text, named or numbered groups, wildcards with prefix, suffix and modifier), and then
 * turned into both a regular expression and a regenerated pattern string, held together in a
 * shared Component. A constructor string is first split into the eight init fields by
 * ConstructorParser, a state machine over leniently tokenized input. process_init fills gaps from
 * a base URL and canonicalizes values through the URL parser's state overrides. create compiles
 * protocol first, because whether it can match a special scheme decides how hostname and pathname
 * are compiled; match, exec and test then run each component's expression over the matching part
 * of a URL, and errors leave as UrlPatternError.
 */
#include "support/urlpattern.hpp"

#include <algorithm>
#include <functional>

#include "support/regexp.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace morvex::support {

// One compiled component: its pattern string, its regular expression and its group names.
struct UrlPattern::Component {
    // Regenerated from the parsed parts by generate_pattern_string, so it is a normalized form and
    // can differ from the text the caller gave.
    std::string pattern_string;
    // Optional only so a Component can be default-constructed; compile_component fills it or
    // throws before returning.
    std::optional<Regexp> regex;
    // One name per capturing group, in the order the groups appear in the expression; unnamed
    // groups get "0", "1" and so on.
    std::vector<std::string> group_names;
    // Groups whose empty capture reads as unset: an optional group that matched nothing does
    // not take part in the match, as in ECMAScript.
    std::vector<bool> empty_is_unset;
    // Groups that read as "" when they did not take part.
    std::vector<bool> unset_is_empty;
    // True when any part carried an explicit regular expression, as opposed to only fixed text and
    // wildcards.
    bool has_regexp_groups = false;
};

namespace {

using Component = UrlPattern::Component;
using Encoder = std::function<std::string(const std::string&)>;

// Every tokenizer, parser, canonicalization and compile error leaves through here; exec on an init
// catches the resulting UrlPatternError and turns it into "no match".
[[noreturn]] void fail(const std::string& why) {
    throw UrlPatternError(why);
}

// Takes char32_t so it serves both decoded code points and single bytes, which callers widen from
// unsigned char.
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

// ---- Tokenizer ----------------------------------------------------------------------------

enum class TokenType {
    // Open and Close are '{' and '}', Regexp is the text inside balanced parentheses, Name the
    // identifier after ':', EscapedChar the code point after a backslash, OtherModifier '+' or
    // '?', End the closing sentinel; InvalidChar is only produced under the lenient policy.
    Open,
    Close,
    Regexp,
    Name,
    Char,
    EscapedChar,
    OtherModifier,
    Asterisk,
    End,
    InvalidChar
};

struct Token {
    TokenType type;
    std::size_t index;  // position in the input, in code points
    // The token's payload, which is not always its source span: a Name omits the ':', an
    // EscapedChar omits the backslash and a Regexp omits both parentheses.
    std::u32string value;
};

// Strict throws at the first malformed token; Lenient records it as InvalidChar and keeps going,
// which the constructor string parser needs because its input mixes pattern syntax with plain URL
// text such as "https:".
enum class Policy { Strict, Lenient };

// '$' and '_' are accepted anywhere in a name, and ZWNJ and ZWJ (U+200C, U+200D) only after the
// first code point.
bool is_valid_name_code_point(char32_t c, bool first) {
    if (first) return c == '$' || c == '_' || unicode::is_id_start(c);
    return c == '$' || c == 0x200C || c == 0x200D || unicode::is_id_continue(c);
}

// Makes one pass over the code points; each branch pushes exactly one token and moves index to
// where the next token starts, and an End token carrying the input length is appended so later
// code can always read a final position.
std::vector<Token> tokenize(const std::u32string& input, Policy policy) {
    std::vector<Token> tokens;
    const std::size_t n = input.size();
    std::size_t index = 0;
    // The token records the position before index moves, while its value is taken from [vpos,
    // vpos+vlen), so a token's value can be narrower than the span it consumed.
    auto add = [&](TokenType type, std::size_t next, std::size_t vpos, std::size_t vlen) {
        tokens.push_back({type, index, input.substr(vpos, vlen)});
        index = next;
    };
    auto add_default = [&](TokenType type, std::size_t next) {
        add(type, next, index, next - index);
    };
    // In lenient mode the InvalidChar covers [vpos, next); callers pass the position just after
    // ':' or '(' as next, so only that introducing character becomes invalid and scanning resumes
    // right after it.
    auto error = [&](std::size_t next, std::size_t vpos) {
        if (policy == Policy::Strict) fail("invalid pattern string");
        add(TokenType::InvalidChar, next, vpos, next - vpos);
    };
    while (index < n) {
        char32_t c = input[index];
        std::size_t next = index + 1;
        if (c == '*') {
            add_default(TokenType::Asterisk, next);
            continue;
        }
        if (c == '+' || c == '?') {
            add_default(TokenType::OtherModifier, next);
            continue;
        }
        if (c == '\\') {
            // A backslash as the last code point has nothing to escape.
            if (index == n - 1) {
                error(next, index);
                continue;
            }
            std::size_t escaped = next;
            // Consumes two code points but keeps only the escaped one as the value: "\:" gives
            // EscapedChar ":" positioned at the backslash, with the next token starting two code
            // points later.
            add(TokenType::EscapedChar, escaped + 1, escaped, 1);
            continue;
        }
        if (c == '{') {
            add_default(TokenType::Open, next);
            continue;
        }
        if (c == '}') {
            add_default(TokenType::Close, next);
            continue;
        }
        if (c == ':') {
            std::size_t pos = next, start = next;
            while (pos < n && is_valid_name_code_point(input[pos], pos == start)) ++pos;
            if (pos <= start) {
                error(start, index);
                continue;
            }
            add(TokenType::Name, pos, start, pos - start);
            continue;
        }
        // depth counts open parentheses, and the scan stops just past the ')' that brings it back
        // to zero.
        if (c == '(') {
            int depth = 1;
            std::size_t pos = next, start = next;
            bool err = false;
            while (pos < n) {
                char32_t rc = input[pos];
                std::size_t rnext = pos + 1;
                // Only ASCII is accepted inside a regular expression group.
                if (rc > 0x7F) {
                    error(start, index);
                    err = true;
                    break;
                }
                // The outermost group may not start with '?', so it cannot itself be a
                // non-capturing group or an assertion.
                if (pos == start && rc == '?') {
                    error(start, index);
                    err = true;
                    break;
                }
                // A backslash inside the group skips itself and the next code point, so an escaped
                // ')' does not close the group; the escaped code point must also be ASCII.
                if (rc == '\\') {
                    if (pos == n - 1) {
                        error(start, index);
                        err = true;
                        break;
                    }
                    if (input[rnext] > 0x7F) {
                        error(start, index);
                        err = true;
                        break;
                    }
                    pos = rnext + 1;
                    continue;
                }
                if (rc == ')') {
                    --depth;
                    if (depth == 0) {
                        pos = rnext;
                        break;
                    }
                } else if (rc == '(') {
                    // A nested '(' must be followed by '?', so every capturing group in the
                    // generated expression comes from a part and the group_names list lines up
                    // with the captures by position.
                    ++depth;
                    if (pos == n - 1) {
                        error(start, index);
                        err = true;
                        break;
                    }
                    if (input[rnext] != '?') {
                        error(start, index);
                        err = true;
                        break;
                    }
                }
                pos = rnext;
            }
            if (err) continue;
            // The input ended before the parentheses balanced.
            if (depth != 0) {
                error(start, index);
                continue;
            }
            // pos is one past the closing ')', so one is taken off for it: for "(a+)" at index 0,
            // start is 1, pos ends at 4, and rlen is 4 - 1 - 1 = 2, giving "a+".
            std::size_t rlen = pos - start - 1;
            // "()" is rejected.
            if (rlen == 0) {
                error(start, index);
                continue;
            }
            add(TokenType::Regexp, pos, start, rlen);
            continue;
        }
        add_default(TokenType::Char, next);
    }
    tokens.push_back({TokenType::End, index, {}});
    return tokens;
}

// ---- Pattern parser -----------------------------------------------------------------------

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// value holds the fixed text for FixedText or the expression source for Regexp and is empty for
// both wildcard types; prefix and suffix are stored after the component's encoder has run.
struct Part {
    PartType type;
    std::string value;
    Modifier modifier = Modifier::None;
    std::string name;
    std::string prefix;
    std::string suffix;
};

// delimiter sets what a segment wildcard may not cross; prefix is the one character that, right
// before a group, is absorbed into that group as its prefix instead of staying fixed text.
struct Options {
    std::string delimiter;  // one code point or empty
    std::string prefix;
    bool ignore_case = false;
};

const Options kDefaultOptions{"", "", false};
// A "." delimiter makes a bare ":name" in a hostname match one label.
const Options kHostnameOptions{".", "", false};
// "/" as both delimiter and prefix makes "/:id" one optional-capable part with prefix "/".
const Options kPathnameOptions{"/", "/", false};

constexpr std::string_view kFullWildcard = ".*";

// Works byte by byte; UTF-8 multibyte sequences pass through unchanged because every escaped
// character is ASCII.
std::string escape_regexp(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Escapes pattern syntax characters so fixed text survives a round trip through
// generate_pattern_string and a fresh parse.
std::string escape_pattern(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// For the pathname delimiter this yields "[^\/]+?", for the hostname one "[^\.]+?": one or more
// code points, taken lazily, none of them the delimiter.
std::string segment_wildcard(const Options& o) {
    return "[^" + escape_regexp(o.delimiter) + "]+?";
}

std::string_view modifier_text(Modifier m) {
    switch (m) {
        case Modifier::Optional:
            return "?";
        case Modifier::ZeroOrMore:
            return "*";
        case Modifier::OneOrMore:
            return "+";
        default:
            return "";
    }
}

// Consumes the token list left to right; plain characters pile up in pending_ until a group or the
// end flushes them as one encoded FixedText part, and parse moves parts_ out, so it is meant to be
// called once.
class PatternParser {
  public:
    PatternParser(const std::string& input, const Options& options, Encoder encoder)
        : tokens_(tokenize(utf8_decode(input), Policy::Strict)),
          options_(options),
          encoder_(std::move(encoder)),
          segment_wildcard_(segment_wildcard(options)) {}

    // Each pass handles one of: an optional character followed by a name and/or regexp or wildcard
    // with an optional modifier; a lone character or escaped character; a braced group with its
    // modifier; or the End token.
    std::vector<Part> parse() {
        while (index_ < tokens_.size()) {
            // The character is taken tentatively; if no name or regexp follows, it falls through
            // below and becomes fixed text.
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* rw_token = try_consume_regexp_or_wildcard(name_token);
            if (name_token || rw_token) {
                std::string prefix = char_token ? utf8_encode(char_token->value) : "";
                // Only the options' prefix character becomes the part's prefix: in a pathname
                // "/:id" keeps "/" as prefix, while "-:id" leaves "-" as fixed text and a group
                // with no prefix.
                if (!prefix.empty() && prefix != options_.prefix) {
                    pending_ += prefix;
                    prefix.clear();
                }
                // Flushed before add_part so the fixed text precedes the group in parts_.
                maybe_add_pending();
                const Token* modifier = try_consume_modifier();
                add_part(prefix, name_token, rw_token, "", modifier);
                continue;
            }
            const Token* fixed = char_token;
            if (!fixed) fixed = try_consume(TokenType::EscapedChar);
            if (fixed) {
                pending_ += utf8_encode(fixed->value);
                continue;
            }
            // A braced group is "{ text name regexp text }" followed by an optional modifier; a
            // missing Close throws.
            if (try_consume(TokenType::Open)) {
                std::string prefix = consume_text();
                const Token* nt = try_consume(TokenType::Name);
                const Token* rw = try_consume_regexp_or_wildcard(nt);
                std::string suffix = consume_text();
                consume_required(TokenType::Close);
                const Token* modifier = try_consume_modifier();
                add_part(prefix, nt, rw, suffix, modifier);
                continue;
            }
            // Nothing else fitted, so only End may follow; a stray Close or a modifier with
            // nothing to modify throws here, and consuming End ends the loop.
            maybe_add_pending();
            consume_required(TokenType::End);
        }
        return std::move(parts_);
    }

  private:
    // Returns a pointer into tokens_, which is never changed after construction, so the pointer
    // stays valid.
    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size()) return nullptr;
        const Token& t = tokens_[index_];
        if (t.type != type) return nullptr;
        ++index_;
        return &t;
    }
    // An Asterisk counts as the "*" modifier here, so in ":id*" it means zero or more repetitions
    // of id.
    const Token* try_consume_modifier() {
        if (auto t = try_consume(TokenType::OtherModifier)) return t;
        return try_consume(TokenType::Asterisk);
    }
    // A lone "*" is a full wildcard only when no name came before it; after a name only a regexp
    // may follow, as in ":id(\d+)".
    const Token* try_consume_regexp_or_wildcard(const Token* name) {
        const Token* t = try_consume(TokenType::Regexp);
        if (!name && !t) t = try_consume(TokenType::Asterisk);
        return t;
    }
    void consume_required(TokenType type) {
        if (!try_consume(type)) fail("unexpected token in pattern string");
    }
    std::string consume_text() {
        std::string out;
        for (;;) {
            const Token* t = try_consume(TokenType::Char);
            if (!t) t = try_consume(TokenType::EscapedChar);
            if (!t) break;
            out += utf8_encode(t->value);
        }
        return out;
    }
    // The encoder canonicalizes the fixed text for its component (lowercasing a protocol,
    // percent-encoding a path, and so on) and may throw when the text is invalid there.
    void maybe_add_pending() {
        if (pending_.empty()) return;
        std::string encoded = encoder_(pending_);
        pending_.clear();
        parts_.push_back({PartType::FixedText, encoded, Modifier::None, "", "", ""});
    }
    // Builds one part from a prefix, an optional name, an optional regexp or wildcard token, a
    // suffix and an optional modifier.
    void add_part(const std::string& prefix, const Token* name_token, const Token* rw_token,
                  const std::string& suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::None;
        if (modifier_token) {
            // Any modifier text other than '?' or '*' is taken as '+'.
            char32_t m = modifier_token->value.empty() ? 0 : modifier_token->value[0];
            modifier = m == '?'   ? Modifier::Optional
                       : m == '*' ? Modifier::ZeroOrMore
                                  : Modifier::OneOrMore;
        }
        // Braces with only text and no modifier, such as "{abc}", simply join the pending fixed
        // text.
        if (!name_token && !rw_token && modifier == Modifier::None) {
            pending_ += prefix;
            return;
        }
        maybe_add_pending();
        // Text with a modifier, such as "{abc}?", becomes its own FixedText part carrying the
        // modifier; "{}?" adds nothing.
        if (!name_token && !rw_token) {
            if (prefix.empty()) return;
            parts_.push_back({PartType::FixedText, encoder_(prefix), modifier, "", "", ""});
            return;
        }
        std::string regexp_value;
        // A name without an expression gets the segment wildcard of these options.
        if (!rw_token)
            regexp_value = segment_wildcard_;
        else if (rw_token->type == TokenType::Asterisk)
            regexp_value = kFullWildcard;
        else
            regexp_value = utf8_encode(rw_token->value);
        PartType type = PartType::Regexp;
        // Comparing the expression text means an explicit "(.*)" or a regexp equal to the segment
        // wildcard is stored as the wildcard type, so the regenerated pattern string is the same
        // however the wildcard was written.
        if (regexp_value == segment_wildcard_) {
            type = PartType::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcard) {
            type = PartType::FullWildcard;
            regexp_value.clear();
        }
        std::string name;
        if (name_token)
            name = utf8_encode(name_token->value);
        else
            name = std::to_string(next_numeric_name_++);
        // A linear scan over earlier parts; ":a/:a" throws.
        for (const auto& p : parts_)
            if (p.name == name) fail("duplicate group name in pattern string");
        // Prefix and suffix are encoded on their own, apart from the pending fixed text around
        // them.
        parts_.push_back({type, regexp_value, modifier, name, encoder_(prefix), encoder_(suffix)});
    }

    std::vector<Token> tokens_;
    Options options_;
    Encoder encoder_;
    std::string segment_wildcard_;
    std::vector<Part> parts_;
    std::string pending_;
    std::size_t index_ = 0;
    int next_numeric_name_ = 0;
};

// names, empty_is_unset and unset_is_empty are parallel, with one entry per capturing group in
// source order.
struct Generated {
    std::string source;
    std::vector<std::string> names;
    std::vector<bool> empty_is_unset;
    // Groups that read as "" when they did not take part (see the wildcard runs below).
    std::vector<bool> unset_is_empty;
};

bool is_full_wildcard_without_affixes(const Part& p) {
    return p.type == PartType::FullWildcard && p.prefix.empty() && p.suffix.empty();
}

// The standard's expression for a run of full wildcards nests quantifiers ("((?:.*)*)"), which
// a backtracking engine explores in exponential time, and a limit then stops it. The forms
// written here match exactly what it matches, with the same groups, in linear time:
// - repeating ".*" matches what one ".*" matches, so a "*" or "+" on a full wildcard only
//   decides whether the group takes part;
// - a full wildcard right after another (no prefix or suffix between) always matches the
//   empty string, since the first one already took all that the rest lets it take;
// - except where the first one has a prefix and may be left out: then the second one takes
//   what the first would have, and the two become one alternation.
Generated generate_regexp(const std::vector<Part>& parts, const Options& o) {
    Generated g;
    std::string& r = g.source;
    // Anchored at both ends, so the expression must match the whole component value.
    r = "^";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (p.type == PartType::FixedText) {
            // A modifier on fixed text applies to the whole text: "{abc}?" becomes "(?:abc)?".
            if (p.modifier == Modifier::None)
                r += escape_regexp(p.value);
            else
                r += "(?:" + escape_regexp(p.value) + ")" + std::string(modifier_text(p.modifier));
            continue;
        }
        // Every non-fixed part pushes one entry onto each list before anything is emitted; the
        // branches below that skip ahead keep the lists aligned with the groups they write.
        g.names.push_back(p.name);
        // Only an optional part with no prefix and no suffix reads an empty capture as unset.
        g.empty_is_unset.push_back(p.modifier == Modifier::Optional && p.prefix.empty() &&
                                   p.suffix.empty());
        g.unset_is_empty.push_back(false);
        std::string value = p.value;
        if (p.type == PartType::SegmentWildcard) value = segment_wildcard(o);
        Modifier modifier = p.modifier;
        if (p.type == PartType::FullWildcard) {
            value = kFullWildcard;
            const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
            const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
            // A bare full wildcard right after a full wildcard with no suffix can only match the
            // empty string, so it is written as an empty group that keeps the group count right:
            // "*(.*)" gives "^(.*)()$".
            if (is_full_wildcard_without_affixes(p) && prev &&
                prev->type == PartType::FullWildcard && prev->suffix.empty()) {
                // For an optional part the group is marked empty_is_unset above, so its empty
                // capture reads as unset.
                r += p.modifier == Modifier::Optional ? "()?" : "()";
                continue;
            }
            // Repeating ".*" adds nothing, and a "+" part must take part anyway, so the modifier
            // is dropped.
            if (modifier == Modifier::OneOrMore) modifier = Modifier::None;
            // Without affixes ".*" already matches the empty string, so "*" drops away; with
            // affixes the affixes may be missing, so "*" becomes "?".
            if (modifier == Modifier::ZeroOrMore)
                modifier =
                    p.prefix.empty() && p.suffix.empty() ? Modifier::None : Modifier::Optional;
            if (!p.prefix.empty() && p.suffix.empty() && modifier == Modifier::Optional && next &&
                is_full_wildcard_without_affixes(*next)) {
                r += "(?:" + escape_regexp(p.prefix) + "(" + value + ")|(" + value + "))";
                g.names.push_back(next->name);
                // When the first branch matches, the second group is unset; unless the absorbed
                // part was optional it then reads as "", as if it had matched empty after the
                // first wildcard.
                g.empty_is_unset.push_back(next->modifier == Modifier::Optional);
                g.unset_is_empty.push_back(next->modifier != Modifier::Optional);
                // Skips the absorbed part so it is not emitted a second time.
                ++i;
                continue;
            }
        }
        std::string mod(modifier_text(modifier));
        // "?" and no modifier need one capture; "*" and "+" need the whole repetition wrapped so
        // one group captures all of it.
        bool single = modifier == Modifier::None || modifier == Modifier::Optional;
        if (p.prefix.empty() && p.suffix.empty()) {
            // Without affixes this gives "(v)" or "(v)?" for one capture, and "((?:v)+)" or
            // "((?:v)*)" for a repetition.
            if (single)
                r += "(" + value + ")" + mod;
            else
                r += "((?:" + value + ")" + mod + ")";
            continue;
        }
        // With affixes the affixes sit outside the capture but inside the quantified wrapper:
        // "(?:P(v)S)?".
        if (single) {
            r += "(?:" + escape_regexp(p.prefix) + "(" + value + ")" + escape_regexp(p.suffix) +
                 ")" + mod;
            continue;
        }
        // The first occurrence, then further occurrences each joined by suffix and prefix, all in
        // one capture: pathname ":id+" gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", which
        // captures "a/b" from "/a/b".
        r += "(?:" + escape_regexp(p.prefix) + "((?:" + value + ")(?:" + escape_regexp(p.suffix) +
             escape_regexp(p.prefix) + "(?:" + value + "))*)" + escape_regexp(p.suffix) + ")";
        // "*" makes the whole wrapper optional, so a missing prefix is accepted too.
        if (modifier == Modifier::ZeroOrMore) r += "?";
    }
    r += "$";
    return g;
}

// Returns 0 for an empty string; callers then see neither a digit nor a name code point.
char32_t first_cp(const std::string& s) {
    auto u = utf8_decode(s);
    return u.empty() ? 0 : u.front();
}
char32_t last_cp(const std::string& s) {
    auto u = utf8_decode(s);
    return u.empty() ? 0 : u.back();
}

// Rebuilds the canonical pattern text from parts, adding braces and escapes only where a fresh
// parse would otherwise read the text differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& o) {
    std::string r;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        if (p.type == PartType::FixedText) {
            if (p.modifier == Modifier::None) {
                r += escape_pattern(p.value);
            } else {
                r += "{" + escape_pattern(p.value) + "}" + std::string(modifier_text(p.modifier));
            }
            continue;
        }
        // Numeric names come from unnamed groups, which are written without ":name".
        bool custom_name = !is_ascii_digit(first_cp(p.name));
        // A suffix always needs braces, and so does a prefix other than the options' prefix, since
        // only that character is absorbed automatically.
        bool grouping = !p.suffix.empty() || (!p.prefix.empty() && p.prefix != o.prefix);
        // A named segment wildcard followed by text that could continue the name, or by an unnamed
        // group, is braced: ":id" before fixed "x" is written "{:id}x", not ":idx", and before
        // "(\d+)" it is written "{:id}(\d+)", not a regexp for id.
        if (!grouping && custom_name && p.type == PartType::SegmentWildcard &&
            p.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::FixedText) {
                if (!next->value.empty() && is_valid_name_code_point(first_cp(next->value), false))
                    grouping = true;
            } else if (is_ascii_digit(first_cp(next->name))) {
                grouping = true;
            }
        }
        // A part without prefix right after fixed text ending in the options' prefix is braced,
        // because "a/:id" would read back with "/" as the part's prefix; it becomes "a/{:id}".
        if (!grouping && p.prefix.empty() && prev && prev->type == PartType::FixedText &&
            !prev->value.empty() && !o.prefix.empty() && last_cp(prev->value) == first_cp(o.prefix))
            grouping = true;
        if (grouping) r += "{";
        r += escape_pattern(p.prefix);
        if (custom_name) r += ":" + p.name;
        if (p.type == PartType::Regexp) {
            r += "(" + p.value + ")";
        } else if (p.type == PartType::SegmentWildcard && !custom_name) {
            r += "(" + segment_wildcard(o) + ")";
        } else if (p.type == PartType::FullWildcard) {
            // An unnamed full wildcard is written "*" unless it directly follows a group with no
            // modifier and no braces or prefix of its own, where "*" would read back as that
            // group's modifier; there it becomes "(.*)".
            if (!custom_name && (!prev || prev->type == PartType::FixedText ||
                                 prev->modifier != Modifier::None || grouping || !p.prefix.empty()))
                r += "*";
            else
                r += "(" + std::string(kFullWildcard) + ")";
        }
        // A suffix that starts with a name code point gets a backslash so a fresh parse does not
        // take it as part of the name.
        if (p.type == PartType::SegmentWildcard && custom_name && !p.suffix.empty() &&
            is_valid_name_code_point(first_cp(p.suffix), false))
            r += "\\";
        r += escape_pattern(p.suffix);
        if (grouping) r += "}";
        // The modifier goes after the closing brace, or directly after the part when there are no
        // braces.
        r += modifier_text(p.modifier);
    }
    return r;
}

// ---- Regular expressions ------------------------------------------------------------------

Regexp compile_regex(const std::string& source, bool ignore_case) {
    // Turns the engine's RegexpError into a UrlPatternError carrying its message; fail does not
    // return, so no value follows the catch.
    try {
        return Regexp::compile(source, ignore_case);
    } catch (const RegexpError& e) {
        fail(std::string("invalid regular expression in pattern (") + e.what() + ")");
    }
}

// Runs the component's expression over the whole input; nullopt for no match. An engine that
// cannot finish is an error, never a "no match".
std::optional<std::vector<std::optional<std::string>>> run_regex(const Component& c,
                                                                 const std::string& input) {
    // Group 0, the whole match, is skipped below, so groups[i] lines up with group_names[i].
    std::optional<std::vector<Regexp::Span>> spans;
    try {
        spans = c.regex->exec(input);
    } catch (const RegexpError& e) {
        fail(std::string("URL pattern match failed (") + e.what() + ")");
    }
    if (!spans) return std::nullopt;
    std::vector<std::optional<std::string>> groups;
    groups.reserve(spans->size());
    for (std::size_t i = 1; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        // A group that did not take part stays nullopt, kept apart from one that captured "".
        if (!span)
            groups.emplace_back(std::nullopt);
        else
            groups.emplace_back(input.substr(span->first, span->second - span->first));
    }
    return groups;
}

std::shared_ptr<const Component> compile_component(const std::string& input, const Encoder& enc,
                                                   const Options& o) {
    // Steps run in order: parse the parts, generate the expression, compile it, then regenerate
    // the pattern string; encoder and compile errors propagate out as UrlPatternError.
    PatternParser parser(input, o, enc);
    auto parts = parser.parse();
    Generated g = generate_regexp(parts, o);
    auto c = std::make_shared<Component>();
    c->regex = compile_regex(g.source, o.ignore_case);
    c->group_names = std::move(g.names);
    c->empty_is_unset = std::move(g.empty_is_unset);
    c->unset_is_empty = std::move(g.unset_is_empty);
    c->pattern_string = generate_pattern_string(parts, o);
    c->has_regexp_groups = std::any_of(parts.begin(), parts.end(),
                                       [](const Part& p) { return p.type == PartType::Regexp; });
    return c;
}

// Whether the component's expression matches, without collecting groups.
bool regex_matches(const Component& c, std::string_view input) {
    try {
        // Runs the expression without building capture strings, for test.
        return c.regex->test(input);
    } catch (const RegexpError& e) {
        fail(std::string("URL pattern match failed (") + e.what() + ")");
    }
}

// True when the protocol pattern fully matches any of the six special schemes: "http{s}?" and "*"
// do, "foo" does not.
bool matches_special_scheme(const Component& c) {
    for (const char* s : {"ftp", "file", "http", "https", "ws", "wss"})
        if (run_regex(c, s)) return true;
    return false;
}

// ---- Canonicalization ---------------------------------------------------------------------

std::string canonicalize_protocol(const std::string& value) {
    // Needs an ASCII letter first, then letters, digits, '+', '-' or '.', lowercasing as it goes:
    // "HTTP" gives "http", and "1ab" throws.
    if (value.empty()) return value;
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = i == 0 ? alpha : (alpha || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
        if (!ok) fail("invalid protocol");
        out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return out;
}

std::string canonicalize_username(const std::string& value) {
    // Percent-encoding with the userinfo set has no failure case.
    return percent_encode(value, PercentEncodeSet::Userinfo);
}

std::string canonicalize_password(const std::string& value) {
    return percent_encode(value, PercentEncodeSet::Userinfo);
}

std::string canonicalize_hostname(const std::string& value, const std::string& protocol) {
    if (value.empty()) return value;
    // As the hostname setter: tabs and newlines go, and the host ends where a path, query or
    // fragment would start.
    Url dummy;
    // An empty protocol falls back to "https" so the value is parsed as a special host; a
    // non-special scheme gets an opaque host instead.
    dummy.scheme = protocol.empty() ? "https" : protocol;
    if (!parse_url_with_override(value, dummy, UrlState::Hostname)) fail("invalid hostname");
    return dummy.host.value_or("");
}

// Checks characters only, allowing hex digits, brackets and ':', and lowercases them: "[::AB]"
// gives "[::ab]".
std::string canonicalize_ipv6_hostname(const std::string& value) {
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') fail("invalid IPv6 hostname");
        out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return out;
}

std::string canonicalize_port(const std::string& value,
                              const std::optional<std::string>& protocol) {
    if (value.empty()) return value;
    // As the port setter: tabs and newlines go, and the port ends at the first non-digit.
    Url dummy;
    // The port state drops a port equal to the scheme's default, so protocol "http" with "80"
    // gives ""; with no protocol the scheme stays empty and nothing is dropped.
    if (protocol) dummy.scheme = *protocol;
    if (!parse_url_with_override(value, dummy, UrlState::Port)) fail("invalid port");
    return dummy.port ? std::to_string(*dummy.port) : std::string();
}

std::string canonicalize_pathname(const std::string& value) {
    if (value.empty()) return value;
    bool leading_slash = value[0] == '/';
    // A relative value gets "/-" in front so the path start state reads it as a path of segments;
    // "foo" becomes "/-foo" and then "foo" again.
    std::string modified = leading_slash ? value : "/-" + value;
    Url dummy;
    dummy.scheme = "https";
    // A host is set so the value is parsed as the path of a URL with an authority.
    dummy.host = "dummy.invalid";
    if (!parse_url_with_override(modified, dummy, UrlState::PathStart)) fail("invalid pathname");
    std::string result = dummy.pathname();
    // A value that collapses through ".." can come out shorter than the "/-" put before it.
    if (!leading_slash) result = result.size() > 2 ? result.substr(2) : std::string();
    return result;
}

std::string canonicalize_opaque_pathname(const std::string& value) {
    if (value.empty()) return value;
    Url dummy;
    // The opaque path state appends to the single existing segment, which pathname then returns.
    dummy.opaque_path = true;
    dummy.path = {""};
    if (!parse_url_with_override(value, dummy, UrlState::OpaquePath)) fail("invalid pathname");
    return dummy.pathname();
}

std::string canonicalize_search(const std::string& value) {
    if (value.empty()) return value;
    Url dummy;
    // Query and fragment states append to an existing value, so it starts as "" rather than unset.
    dummy.query = "";
    if (!parse_url_with_override(value, dummy, UrlState::Query)) fail("invalid search");
    return dummy.query.value_or("");
}

std::string canonicalize_hash(const std::string& value) {
    if (value.empty()) return value;
    Url dummy;
    dummy.fragment = "";
    if (!parse_url_with_override(value, dummy, UrlState::Fragment)) fail("invalid hash");
    return dummy.fragment.value_or("");
}

// ---- Init processing ----------------------------------------------------------------------

enum class InitType { Pattern, Url };

// Base URL text that ends up in a pattern is escaped so its characters match literally.
std::string process_base_string(const std::string& input, InitType type) {
    return type == InitType::Pattern ? escape_pattern(input) : input;
}

// In a pattern an escaped slash "\/" or a group opening "{/" also counts as absolute.
bool is_absolute_pathname(const std::string& input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::Url) return false;
    if (input.size() < 2) return false;
    if ((input[0] == '\\' || input[0] == '{') && input[1] == '/') return true;
    return false;
}

// Base values are inherited only while every component before them in protocol, hostname, port,
// pathname, search, hash order is absent; username and password are never inherited for patterns.
// url_defaults starts every field at "" so absent ones match empty input.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type, bool url_defaults) {
    UrlPatternInit result;
    if (url_defaults) {
        result.protocol = result.username = result.password = result.hostname = result.port =
            result.pathname = result.search = result.hash = "";
    }
    std::optional<Url> base;
    if (init.base_url) {
        base = parse_url(*init.base_url);
        if (!base) fail("invalid base URL");
        if (!init.protocol) result.protocol = process_base_string(base->scheme, type);
        if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
            !init.username)
            result.username = process_base_string(base->username, type);
        if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
            !init.username && !init.password)
            result.password = process_base_string(base->password, type);
        if (!init.protocol && !init.hostname)
            result.hostname = process_base_string(base->host.value_or(""), type);
        // A port is digits only, so it is used without escaping.
        if (!init.protocol && !init.hostname && !init.port) result.port = base->port_text();
        if (!init.protocol && !init.hostname && !init.port && !init.pathname)
            result.pathname = process_base_string(base->pathname(), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
            result.search = process_base_string(base->query.value_or(""), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
            !init.hash)
            result.hash = process_base_string(base->fragment.value_or(""), type);
    }
    bool pattern = type == InitType::Pattern;
    if (init.protocol) {
        std::string v = *init.protocol;
        // A trailing ':' is stripped, so "https:" gives "https".
        if (!v.empty() && v.back() == ':') v.pop_back();
        result.protocol = pattern ? v : canonicalize_protocol(v);
    }
    if (init.username)
        result.username = pattern ? *init.username : canonicalize_username(*init.username);
    if (init.password)
        result.password = pattern ? *init.password : canonicalize_password(*init.password);
    // Uses the protocol as resolved so far, which may have come from the base.
    if (init.hostname)
        result.hostname = pattern
                              ? *init.hostname
                              : canonicalize_hostname(*init.hostname, result.protocol.value_or(""));
    if (init.port)
        result.port = pattern ? *init.port : canonicalize_port(*init.port, result.protocol);
    if (init.pathname) {
        std::string path = *init.pathname;
        // A relative pathname is joined to the base path up to its last '/': base "/a/b" with "c"
        // gives "/a/c".
        if (base && !base->opaque_path && !is_absolute_pathname(path, type)) {
            std::string base_path = process_base_string(base->pathname(), type);
            auto slash = base_path.rfind('/');
            if (slash != std::string::npos) path = base_path.substr(0, slash + 1) + path;
        }
        if (!pattern) {
            const std::string proto = result.protocol.value_or("");
            // An empty or special protocol takes the hierarchical path rules; any other gets the
            // opaque path rules.
            if (proto.empty() || is_special_scheme(proto))
                path = canonicalize_pathname(path);
            else
                path = canonicalize_opaque_pathname(path);
        }
        result.pathname = path;
    }
    if (init.search) {
        std::string v = *init.search;
        // A leading '?' or '#' is optional in the input and removed.
        if (!v.empty() && v[0] == '?') v.erase(0, 1);
        result.search = pattern ? v : canonicalize_search(v);
    }
    if (init.hash) {
        std::string v = *init.hash;
        if (!v.empty() && v[0] == '#') v.erase(0, 1);
        result.hash = pattern ? v : canonicalize_hash(v);
    }
    return result;
}

// Also treats an escaped or braced '[' as the start of an IPv6 host.
bool hostname_is_ipv6(const std::string& s) {
    if (s.size() < 2) return false;
    if (s[0] == '[') return true;
    if ((s[0] == '{' || s[0] == '\\') && s[1] == '[') return true;
    return false;
}

// ---- Constructor string parser ------------------------------------------------------------

enum class CState {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
};

// Walks the lenient tokens; component_start_ marks the first token of the current component, and
// change_state stores the text from there up to the current token into the field of the state
// being left. increment_ is how far to step after each token; rewind and change_state zero it
// because they move index_ themselves.
class ConstructorParser {
  public:
    explicit ConstructorParser(std::string_view input)
        : input_(utf8_decode(input)), tokens_(tokenize(input_, Policy::Lenient)) {}

    UrlPatternInit parse() {
        while (index_ < tokens_.size()) {
            increment_ = 1;
            if (tokens_[index_].type == TokenType::End) {
                // Reaching End in Init means no ':' made this a protocol, so the string is
                // relative: it restarts from the beginning as hash, search or pathname, chosen by
                // the first token, so "?q" yields search "q".
                if (state_ == CState::Init) {
                    rewind();
                    if (is_hash_prefix())
                        change_state(CState::Hash, 1);
                    else if (is_search_prefix()) {
                        change_state(CState::Search, 1);
                    } else {
                        change_state(CState::Pathname, 0);
                    }
                    index_ += increment_;
                    continue;
                }
                if (state_ == CState::Authority) {
                    rewind_and_set(CState::Hostname);
                    index_ += increment_;
                    continue;
                }
                // In any other state End stores the current component and stops.
                change_state(CState::Done, 0);
                break;
            }
            // Everything inside braces is skipped so delimiters in a group, as in "{/a}?", do not
            // split components; group_depth_ handles nesting.
            if (is_group_open()) {
                ++group_depth_;
                index_ += increment_;
                continue;
            }
            if (group_depth_ > 0) {
                // The closing brace itself goes on to the switch, where no check in the states
                // below accepts it.
                if (is_group_close()) {
                    --group_depth_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            switch (state_) {
                case CState::Init:
                    // A ':' ends the protocol, so the scan restarts from the beginning in Protocol
                    // state and stops again at this same ':' to store the text before it.
                    if (is_protocol_suffix()) rewind_and_set(CState::Protocol);
                    break;
                case CState::Protocol:
                    if (is_protocol_suffix()) {
                        compute_protocol_matches_special();
                        CState next = CState::Pathname;
                        std::size_t skip = 1;
                        // "//" after the ':' leads to the authority and skips all three tokens; a
                        // special protocol goes there even without slashes, skipping only the ':';
                        // "data:foo" goes straight to pathname "foo".
                        if (next_is_authority_slashes()) {
                            next = CState::Authority;
                            skip = 3;
                        } else if (protocol_special_) {
                            next = CState::Authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case CState::Authority:
                    // A '@' shows that credentials are present, so the authority is re-scanned as
                    // a username.
                    if (is_identity_terminator())
                        rewind_and_set(CState::Username);
                    else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
                        rewind_and_set(CState::Hostname);
                    break;
                case CState::Username:
                    if (is_password_prefix())
                        change_state(CState::Password, 1);
                    else if (is_identity_terminator())
                        change_state(CState::Hostname, 1);
                    break;
                case CState::Password:
                    if (is_identity_terminator()) change_state(CState::Hostname, 1);
                    break;
                case CState::Hostname:
                    // Brackets are counted so the colons in "[::1]" are not taken as a port
                    // separator.
                    if (is_char('['))
                        ++ipv6_depth_;
                    else if (is_char(']'))
                        --ipv6_depth_;
                    else if (is_char(':') && ipv6_depth_ == 0)
                        change_state(CState::Port, 1);
                    else if (is_pathname_start())
                        change_state(CState::Pathname, 0);
                    else if (is_search_prefix())
                        change_state(CState::Search, 1);
                    else if (is_hash_prefix())
                        change_state(CState::Hash, 1);
                    break;
                case CState::Port:
                    if (is_pathname_start())
                        change_state(CState::Pathname, 0);
                    else if (is_search_prefix())
                        change_state(CState::Search, 1);
                    else if (is_hash_prefix())
                        change_state(CState::Hash, 1);
                    break;
                case CState::Pathname:
                    if (is_search_prefix())
                        change_state(CState::Search, 1);
                    else if (is_hash_prefix())
                        change_state(CState::Hash, 1);
                    break;
                case CState::Search:
                    if (is_hash_prefix()) change_state(CState::Hash, 1);
                    break;
                case CState::Hash:
                case CState::Done:
                    break;
            }
            index_ += increment_;
        }
        // A given hostname with no port means the port must be empty rather than left as a
        // wildcard.
        if (result_.hostname && !result_.port) result_.port = "";
        return result_;
    }

  private:
    const Token& safe_token(std::size_t i) const {
        // Indexes past the end read as the End token, the last one in tokens_.
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }
    bool is_non_special_char(std::size_t i, char32_t value) const {
        const Token& t = safe_token(i);
        if (t.value.size() != 1 || t.value[0] != value) return false;
        // InvalidChar counts as well, since that is how a ':' followed by "/" arrives from the
        // lenient tokenizer.
        return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
               t.type == TokenType::InvalidChar;
    }
    bool is_char(char32_t v) const { return is_non_special_char(index_, v); }
    bool is_protocol_suffix() const { return is_char(':'); }
    bool next_is_authority_slashes() const {
        return is_non_special_char(index_ + 1, '/') && is_non_special_char(index_ + 2, '/');
    }
    bool is_identity_terminator() const { return is_char('@'); }
    bool is_password_prefix() const { return is_char(':'); }
    bool is_pathname_start() const { return is_char('/'); }
    bool is_hash_prefix() const { return is_char('#'); }
    // A '?' as plain text starts the search, and so does a '?' modifier token unless it follows a
    // group it could modify: "/foo?bar" splits at '?', while ":id?" does not.
    bool is_search_prefix() const {
        if (is_char('?')) return true;
        const Token& t = tokens_[index_];
        if (t.value != U"?") return false;
        if (index_ == 0) return true;
        const Token& prev = safe_token(index_ - 1);
        return !(prev.type == TokenType::Name || prev.type == TokenType::Regexp ||
                 prev.type == TokenType::Close || prev.type == TokenType::Asterisk);
    }
    bool is_group_open() const { return tokens_[index_].type == TokenType::Open; }
    bool is_group_close() const { return tokens_[index_].type == TokenType::Close; }

    std::string component_string() const {
        // Both ends are token positions in code points into the decoded input, so the text between
        // them is cut from input_ and re-encoded as UTF-8.
        std::size_t end = tokens_[std::min(index_, tokens_.size() - 1)].index;
        std::size_t start = safe_token(component_start_).index;
        if (end < start) return {};
        return utf8_encode(std::u32string_view(input_).substr(start, end - start));
    }
    void rewind() {
        index_ = component_start_;
        increment_ = 0;
    }
    void rewind_and_set(CState s) {
        rewind();
        state_ = s;
    }
    // Init, Authority and Done store nothing.
    std::optional<std::string>* field(CState s) {
        switch (s) {
            case CState::Protocol:
                return &result_.protocol;
            case CState::Username:
                return &result_.username;
            case CState::Password:
                return &result_.password;
            case CState::Hostname:
                return &result_.hostname;
            case CState::Port:
                return &result_.port;
            case CState::Pathname:
                return &result_.pathname;
            case CState::Search:
                return &result_.search;
            case CState::Hash:
                return &result_.hash;
            default:
                return nullptr;
        }
    }
    void change_state(CState next, std::size_t skip) {
        if (auto* f = field(state_)) *f = component_string();
        if (state_ != CState::Init && next != CState::Done) {
            auto in = [](CState s, std::initializer_list<CState> l) {
                return std::find(l.begin(), l.end(), s) != l.end();
            };
            using S = CState;
            // Leaving any state before the hostname for a later component marks the skipped
            // hostname as "".
            if (in(state_, {S::Protocol, S::Authority, S::Username, S::Password}) &&
                in(next, {S::Port, S::Pathname, S::Search, S::Hash}) && !result_.hostname)
                result_.hostname = "";
            if (in(state_,
                   {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
                in(next, {S::Search, S::Hash}) && !result_.pathname)
                result_.pathname = protocol_special_ ? "/" : "";
            if (in(state_, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname,
                            S::Port, S::Pathname}) &&
                next == S::Hash && !result_.search)
                result_.search = "";
        }
        state_ = next;
        index_ += skip;
        // The next component starts after the skipped separator tokens.
        component_start_ = index_;
        increment_ = 0;
    }
    void compute_protocol_matches_special() {
        // Compiles the protocol text as a pattern and throws when it is invalid as one.
        auto c = compile_component(component_string(), canonicalize_protocol, kDefaultOptions);
        if (matches_special_scheme(*c)) protocol_special_ = true;
    }

    std::u32string input_;
    std::vector<Token> tokens_;
    UrlPatternInit result_;
    std::size_t component_start_ = 0;
    std::size_t index_ = 0;
    std::size_t increment_ = 1;
    int group_depth_ = 0;
    int ipv6_depth_ = 0;
    bool protocol_special_ = false;
    CState state_ = CState::Init;
};

// The order protocol through hash matches the names list in url_component_name and the component
// slots filled by create.
std::optional<std::string>& init_field(UrlPatternInit& i, std::size_t c) {
    std::optional<std::string>* f[] = {&i.protocol, &i.username, &i.password, &i.hostname,
                                       &i.port,     &i.pathname, &i.search,   &i.hash};
    return *f[c];
}

}  // namespace

std::string_view url_component_name(UrlComponent c) {
    static constexpr std::string_view names[] = {"protocol", "username", "password", "hostname",
                                                 "port",     "pathname", "search",   "hash"};
    return names[static_cast<std::size_t>(c)];
}

UrlPatternInit parse_constructor_string(std::string_view input) {
    return ConstructorParser(input).parse();
}

UrlPattern UrlPattern::create(std::string_view input, std::optional<std::string_view> base_url,
                              UrlPatternOptions options) {
    UrlPatternInit init = parse_constructor_string(input);
    // Without a base URL, a constructor string whose parse found no protocol is rejected.
    if (!base_url && !init.protocol) fail("a relative pattern needs a base URL");
    if (base_url) init.base_url = std::string(*base_url);
    return create(init, options);
}

UrlPattern UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
    UrlPatternInit p = process_init(init, InitType::Pattern, false);
    // Every component still unset after processing becomes "*" and matches anything.
    for (std::size_t i = 0; i < kUrlComponentCount; ++i)
        if (!init_field(p, i)) init_field(p, i) = "*";
    if (is_special_scheme(*p.protocol)) {
        auto dp = default_port(*p.protocol);
        if (dp && *p.port == std::to_string(*dp)) p.port = "";
    }
    UrlPattern up;
    auto& c = up.components_;
    // Protocol is compiled first because matches_special_scheme on it chooses the hostname and
    // pathname rules below.
    c[0] = compile_component(*p.protocol, canonicalize_protocol, kDefaultOptions);
    c[1] = compile_component(*p.username, canonicalize_username, kDefaultOptions);
    c[2] = compile_component(*p.password, canonicalize_password, kDefaultOptions);
    // A pattern for non-special schemes only keeps its host text as an opaque host, as the URL
    // parser does for those addresses.
    const bool special = matches_special_scheme(*c[0]);
    const std::string host_scheme = special ? "" : "non-special";
    if (hostname_is_ipv6(*p.hostname))
        c[3] = compile_component(*p.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
    else
        c[3] = compile_component(
            *p.hostname,
            [&host_scheme](const std::string& v) { return canonicalize_hostname(v, host_scheme); },
            kHostnameOptions);
    c[4] = compile_component(
        *p.port, [](const std::string& v) { return canonicalize_port(v, std::nullopt); },
        kDefaultOptions);
    // ignore_case reaches only pathname, search and hash; the other components use the default
    // options.
    Options compile_options = kDefaultOptions;
    compile_options.ignore_case = options.ignore_case;
    if (special) {
        Options path_options = kPathnameOptions;
        path_options.ignore_case = options.ignore_case;
        c[5] = compile_component(*p.pathname, canonicalize_pathname, path_options);
    } else {
        // A non-special pathname has no delimiter, so a segment wildcard there can span '/'.
        c[5] = compile_component(*p.pathname, canonicalize_opaque_pathname, compile_options);
    }
    c[6] = compile_component(*p.search, canonicalize_search, compile_options);
    c[7] = compile_component(*p.hash, canonicalize_hash, compile_options);
    return up;
}

const std::string& UrlPattern::pattern(UrlComponent c) const {
    return components_[static_cast<std::size_t>(c)]->pattern_string;
}

bool UrlPattern::has_regexp_groups() const {
    return std::any_of(components_.begin(), components_.end(),
                       [](const auto& c) { return c->has_regexp_groups; });
}

std::optional<UrlPatternResult> UrlPattern::match(
    const std::array<std::string, kUrlComponentCount>& in) const {
    UrlPatternResult result;
    // Every component must match; the first failure gives no result.
    for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
        auto groups = run_regex(*components_[i], in[i]);
        if (!groups) return std::nullopt;
        auto& r = result.components[i];
        r.input = in[i];
        const auto& names = components_[i]->group_names;
        for (std::size_t g = 0; g < groups->size() && g < names.size(); ++g) {
            auto value = (*groups)[g];
            // Empty captures are turned to unset first, then unset ones to "", each as flagged for
            // that group.
            if (value && value->empty() && components_[i]->empty_is_unset[g]) value.reset();
            if (!value && components_[i]->unset_is_empty[g]) value = "";
            r.groups.emplace_back(names[g], value);
        }
    }
    return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
    std::optional<Url> base;
    if (base_url) {
        base = parse_url(*base_url);
        // A base URL or input that does not parse gives no match rather than an error.
        if (!base) return std::nullopt;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (!url) return std::nullopt;
    // The values are listed in component order, with an absent host, query or fragment read as "".
    return match({url->scheme, url->username, url->password, url->host.value_or(""),
                  url->port_text(), url->pathname(), url->query.value_or(""),
                  url->fragment.value_or("")});
}

bool UrlPattern::test(const Url& url) const {
    static const std::string empty;
    const std::string* host = url.host ? &*url.host : &empty;
    // Stops at the first component that fails and builds no groups.
    if (!regex_matches(*components_[0], url.scheme) ||
        !regex_matches(*components_[1], url.username) ||
        !regex_matches(*components_[2], url.password) || !regex_matches(*components_[3], *host) ||
        !regex_matches(*components_[4], url.port_text()))
        return false;
    return regex_matches(*components_[5], url.pathname()) &&
           regex_matches(*components_[6], url.query ? *url.query : empty) &&
           regex_matches(*components_[7], url.fragment ? *url.fragment : empty);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input,
                                                 std::optional<std::string_view> base_url) const {
    // A base URL beside an init is an error, while a canonicalization failure below is only a
    // non-match.
    if (base_url) fail("a base URL cannot be given beside an init");
    UrlPatternInit applied;
    try {
        applied = process_init(input, InitType::Url, true);
    } catch (const UrlPatternError&) {
        return std::nullopt;
    }
    std::array<std::string, kUrlComponentCount> in;
    for (std::size_t i = 0; i < kUrlComponentCount; ++i)
        in[i] = init_field(applied, i).value_or("");
    return match(in);
}

}  // namespace morvex::support
