// The parsed expressions run on PCRE2, in UTF mode. Everything is written out in PCRE2's own
// syntax: classes as code point ranges (set operations as lookaheads, which PCRE2 has no
// other form for), "." and the class escapes as the sets ECMAScript gives them, line anchors
// as explicit tests, so that no PCRE2 default (its newline conventions, its "$" before a final
// newline) decides a match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>

#include "support/regexp_syntax.hpp"

namespace morvex::support::regexp_detail {
namespace {

// Written as a range rather than ".", so its meaning does not depend on PCRE2's dot-all or newline
// options. It serves as the complement of an empty set, and as the code point consumed after a
// negative lookahead.
constexpr std::string_view kAnyCodePoint = "[\\x{0}-\\x{10FFFF}]";
// The ECMAScript line terminators: the multiline anchors below test for these directly instead of
// relying on PCRE2's newline convention.
constexpr std::string_view kLineTerminatorClass = "[\\n\\r\\x{2028}\\x{2029}]";

// Writes one code point as a \x{HEX} escape, e.g. U+2028 becomes \x{2028}. The same form works
// inside and outside brackets in UTF mode, so no character needs special escaping.
void append_hex(std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII letters and digits are written as themselves. Every other code point, PCRE2 metacharacters
// included, is hex-escaped, so a literal never carries syntax of its own.
std::string literal(char32_t c) {
    std::string out;
    if (is_ascii_alnum(c))
        out += static_cast<char>(c);
    else
        append_hex(out, c);
    return out;
}

// Renders a Property as a PCRE2 \p item. General categories use the short value from the parser's
// table, with LC spelled L&. Scripts use the sc: or scx: prefix, and binary properties use their
// long name.
std::string property_text(const Property& p) {
    switch (p.kind) {
        case Property::Kind::GeneralCategory:
            return "\\p{" + (p.value == "LC" ? std::string("L&") : p.value) + "}";
        case Property::Kind::Script:
            return "\\p{sc:" + p.value + "}";
        case Property::Kind::ScriptExtensions:
            return "\\p{scx:" + p.value + "}";
        case Property::Kind::Binary:
            break;
    }
    return "\\p{" + p.value + "}";
}

// A union without set operations below it: one bracket expression.
bool is_flat(const ClassSet& s) {
    // Any intersection, subtraction or complement anywhere below makes the set non-flat, because a
    // bracket expression can only express a union.
    if (s.op != ClassSet::Op::Union) return false;
    return std::all_of(s.operands.begin(), s.operands.end(), is_flat);
}

// Gathers the ranges and properties of a flat tree into one list each. The property pointers refer
// into `s`, so `s` must outlive their use.
void collect_flat(const ClassSet& s, std::vector<Range>& ranges,
                  std::vector<const Property*>& properties) {
    ranges.insert(ranges.end(), s.ranges.begin(), s.ranges.end());
    for (const Property& p : s.properties) properties.push_back(&p);
    for (const ClassSet& o : s.operands) collect_flat(o, ranges, properties);
}

// The items of a bracket expression, or "" when the set is empty.
std::string bracket_items(const ClassSet& s) {
    std::vector<Range> ranges;
    std::vector<const Property*> properties;
    collect_flat(s, ranges, properties);
    std::string out;
    // merged_ranges sorts, merges and drops surrogates, so {a-c} and {b-f} become the single item
    // \x{61}-\x{66}. A set with no ranges left and no properties gives "".
    for (const Range& r : merged_ranges(std::move(ranges))) {
        append_hex(out, r.lo);
        if (r.hi != r.lo) {
            out += '-';
            append_hex(out, r.hi);
        }
    }
    for (const Property* p : properties) out += property_text(*p);
    return out;
}

// An expression that takes one code point of the set.
std::string one_code_point(const ClassSet& s) {
    // A union folds its flat operands into one bracket and writes each other operand as an
    // alternative after it. For example, [a[b--c]] gives (?:[\x{61}]|...subtraction...). An empty
    // union becomes alternation of nothing, i.e. kNeverMatches.
    switch (s.op) {
        case ClassSet::Op::Union: {
            std::vector<std::string> alternatives;
            ClassSet flat;
            flat.ranges = s.ranges;
            flat.properties = s.properties;
            for (const ClassSet& o : s.operands) {
                if (is_flat(o))
                    flat.operands.push_back(o);
                else
                    alternatives.push_back(one_code_point(o));
            }
            std::string items = bracket_items(flat);
            // The bracket is added only when it has items, because "[]" is not an empty set in
            // PCRE2 syntax.
            if (!items.empty()) alternatives.insert(alternatives.begin(), "[" + items + "]");
            return alternation(alternatives);
        }
        case ClassSet::Op::Intersection:
        case ClassSet::Op::Subtraction:
            return set_operation_text(s, one_code_point);
        // complement_of always stores exactly one operand. A flat inner set becomes a negated
        // bracket, and an empty flat set becomes any code point. Otherwise a negative lookahead
        // for the inner set guards one code point, giving (?:(?!inner)[\x{0}-\x{10FFFF}]).
        case ClassSet::Op::Complement: {
            const ClassSet& inner = s.operands.front();
            if (is_flat(inner)) {
                std::string items = bracket_items(inner);
                return items.empty() ? std::string(kAnyCodePoint) : "[^" + items + "]";
            }
            return "(?:(?!" + one_code_point(inner) + ")" + std::string(kAnyCodePoint) + ")";
        }
    }
    // Never-matching text for an Op value outside the cases above.
    return std::string(kNeverMatches);
}

void emit(const Node& n, std::string& out) {
    switch (n.kind) {
        case Node::Kind::Empty:
            return;
        case Node::Kind::Char:
            if (n.cp >= 0xD800 && n.cp <= 0xDFFF)
                out += kNeverMatches;  // UTF-8 text holds no lone surrogate
            else
                out += literal(n.cp);
            return;
        case Node::Kind::Class:
            // A class holding strings becomes an alternation of those strings before its single
            // code point set; class_text decides the order.
            out += class_text(*n.set, literal, one_code_point);
            return;
        case Node::Kind::Sequence:
            for (const Node& c : n.children) emit(c, out);
            return;
        case Node::Kind::Alternation:
            // An alternation is always wrapped in a non-capturing group, so it cannot spill into
            // the surrounding sequence.
            out += "(?:";
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                if (i) out += '|';
                emit(n.children[i], out);
            }
            out += ')';
            return;
        case Node::Kind::Group:
            // A capture is a plain parenthesis, numbered by position just as the parser numbered
            // it. Names are not emitted, and named references arrive as numbers. A modifier group
            // carries only i: m and s were already applied by the parser to the anchors and dots
            // inside the group.
            if (n.capture)
                out += '(';
            else if (n.ignore_case)
                out += *n.ignore_case ? "(?i:" : "(?-i:";
            else
                out += "(?:";
            emit(n.children.front(), out);
            out += ')';
            return;
        case Node::Kind::Look:
            out += n.behind ? (n.negative ? "(?<!" : "(?<=") : (n.negative ? "(?!" : "(?=");
            emit(n.children.front(), out);
            out += ')';
            return;
        case Node::Kind::LineStart:
            // Multiline start matches at the subject start or right after a terminator, tested by
            // lookbehind. Without m, "^" is the subject start, because PCRE2_MULTILINE is never
            // set.
            out += n.multiline ? "(?:^|(?<=" + std::string(kLineTerminatorClass) + "))" : "^";
            return;
        case Node::Kind::LineEnd:
            // \z is used instead of "$", and multiline end is a lookahead for a terminator or \z.
            out += n.multiline ? "(?=" + std::string(kLineTerminatorClass) + "|\\z)" : "\\z";
            return;
        case Node::Kind::WordBoundary:
            out += "\\b";
            return;
        case Node::Kind::NotWordBoundary:
            out += "\\B";
            return;
        case Node::Kind::Backreference:
            // PCRE2_MATCH_UNSET_BACKREF, set at compile time, makes a reference to a group that
            // has not matched succeed on the empty string.
            out += "\\g{" + std::to_string(n.capture) + "}";
            return;
        case Node::Kind::Repeat: {
            // A single item repeats as it is: PCRE2 runs "[...]*" faster than "(?:[...])*".
            const Node& child = n.children.front();
            // Group and Alternation are already emitted inside parentheses, and Char, Class and
            // Backreference are emitted as one item, so a quantifier can follow them directly.
            // Only other kinds get an added (?:...).
            bool single = child.kind == Node::Kind::Char || child.kind == Node::Kind::Class ||
                          child.kind == Node::Kind::Group ||
                          child.kind == Node::Kind::Alternation ||
                          child.kind == Node::Kind::Backreference;
            if (!single) out += "(?:";
            emit(child, out);
            if (!single) out += ')';
            // Chooses the shortest spelling for the quantifier. For example, min 2 with no max
            // gives {2,}, min 3 and max 3 gives {3}, and min 3 and max 5 gives {3,5}.
            if (n.min == 0 && n.max == Node::kUnbounded)
                out += '*';
            else if (n.min == 1 && n.max == Node::kUnbounded)
                out += '+';
            else if (n.min == 0 && n.max == 1)
                out += '?';
            else if (n.max == Node::kUnbounded)
                out += "{" + std::to_string(n.min) + ",}";
            else if (n.min == n.max)
                out += "{" + std::to_string(n.min) + "}";
            else
                out += "{" + std::to_string(n.min) + "," + std::to_string(n.max) + "}";
            // A lazy quantifier takes PCRE2's trailing "?", as in ECMAScript.
            if (!n.greedy) out += '?';
            return;
        }
    }
}

// Returns PCRE2's message for the code, or "error N" when PCRE2 reports none (a negative return).
std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

// Owns one compiled pattern and frees it in its destructor; copying is deleted so the code is
// freed once. It is used as a const Program, so exec and test take no lock; their only mutable
// state is the match data, held per thread.
class Pcre2Program final : public Program {
  public:
    Pcre2Program(pcre2_code* code, std::size_t groups) : code_(code), groups_(groups) {}
    ~Pcre2Program() override { pcre2_code_free(code_); }
    Pcre2Program(const Pcre2Program&) = delete;
    Pcre2Program& operator=(const Pcre2Program&) = delete;

    std::size_t group_count() const override { return groups_; }

    // The spans are read from the ovector, where pair i holds the start and end byte offsets of
    // group i and pair 0 is the whole match. PCRE2_UNSET in a start marks a group that took no
    // part.
    std::optional<std::vector<Regexp::Span>> exec(std::string_view subject) const override {
        pcre2_match_data* md = match_data();
        if (!run(subject, md)) return std::nullopt;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        std::vector<Regexp::Span> spans;
        spans.reserve(groups_ + 1);
        for (std::size_t i = 0; i <= groups_; ++i) {
            if (ov[2 * i] == PCRE2_UNSET)
                spans.emplace_back(std::nullopt);
            else
                spans.emplace_back(std::make_pair(ov[2 * i], ov[2 * i + 1]));
        }
        return spans;
    }

    bool test(std::string_view subject) const override { return run(subject, match_data()); }

  private:
    // Match data is kept per thread and reused: creating it for every match costs more than
    // the match itself.
    pcre2_match_data* match_data() const {
        struct Holder {
            pcre2_match_data* md = nullptr;
            std::size_t pairs = 0;
            ~Holder() {
                if (md) pcre2_match_data_free(md);
            }
        };
        thread_local Holder holder;
        // Rebuilt only when this thread first matches, or meets a pattern with more groups than
        // fit. It holds at least 16 pairs so that small patterns share one allocation. All
        // programs on a thread share the holder, so the pointer is good only until the next match
        // on that thread.
        if (!holder.md || holder.pairs < groups_ + 1) {
            if (holder.md) pcre2_match_data_free(holder.md);
            holder.pairs = std::max<std::size_t>(groups_ + 1, 16);
            holder.md = pcre2_match_data_create(static_cast<uint32_t>(holder.pairs), nullptr);
            if (!holder.md) throw RegexpError("out of memory for a regular-expression match");
        }
        return holder.md;
    }

    // Every result other than a match or "no match" is an error: a limit read as "no match"
    // would let a refusing pattern pass what it should stop.
    bool run(std::string_view subject, pcre2_match_data* md) const {
        // Searches from offset 0 with no options and no match context, so PCRE2's default limits
        // apply. A limit reached surfaces here as a negative rc.
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) throw RegexpError("the regular-expression engine stopped: " + error_text(rc));
        // A zero rc means the ovector had too few pairs to hold all captures.
        if (rc == 0) throw RegexpError("the regular-expression engine ran out of captures");
        return true;
    }

    pcre2_code* code_;
    std::size_t groups_;
};

}  // namespace

// Writes the tree as PCRE2 text and compiles it with UTF, unset backreferences and no \C;
// ignore_case adds caseless. It then checks that PCRE2 counts as many capturing groups as the
// parser did, because exec reads exactly that many ovector pairs. The code is freed if the check
// fails; otherwise Pcre2Program takes ownership of it.
std::shared_ptr<const Program> compile_program(const Tree& tree, bool ignore_case) {
    std::string source;
    emit(tree.root, source);
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C;
    if (ignore_case) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     options, &error, &offset, nullptr);
    if (!code)
        throw RegexpError("the regular-expression engine cannot run this pattern: " +
                          error_text(error));
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    if (captures != tree.group_count) {
        pcre2_code_free(code);
        throw RegexpError("the regular-expression translation lost its groups");
    }
    return std::make_shared<Pcre2Program>(code, tree.group_count);
}

}  // namespace morvex::support::regexp_detail
