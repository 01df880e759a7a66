/*
 * Parses an ECMAScript pattern under v-flag rules into a Tree of Nodes and ClassSets, and supplies
 * the engine-neutral helpers used to write classes as text. Regexp::compile runs parse and then
 * compile_program, keeping the resulting Program; exec, test and group_count forward to it. The
 * Parser decodes the pattern to code points and prescans it for capturing groups and their names,
 * so backreferences may point forward. It then descends through disjunction, alternative, term and
 * atom, with class parsing alongside. The m and s flags are parser state, baked into anchor and
 * dot nodes as they are read.
 */
#include "support/regexp_syntax.hpp"

#include <algorithm>
#include <string_view>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace morvex::support {

// Any syntax error throws before an engine is involved. The Regexp returned shares its Program
// through shared_ptr, so copies of it run the same compiled code.
Regexp Regexp::compile(std::string_view pattern, bool ignore_case) {
    regexp_detail::Tree tree = regexp_detail::parse(pattern);
    Regexp r;
    r.program_ = regexp_detail::compile_program(tree, ignore_case);
    return r;
}

std::optional<std::vector<Regexp::Span>> Regexp::exec(std::string_view subject) const {
    return program_->exec(subject);
}

bool Regexp::test(std::string_view subject) const {
    return program_->test(subject);
}

std::size_t Regexp::group_count() const {
    return program_->group_count();
}

namespace regexp_detail {
namespace {

// The value at() returns past the end. It lies above every code point, so no pattern character
// equals it.
constexpr char32_t kEnd = 0xFFFFFFFF;
// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;
// The most any engine here repeats an atom a counted number of times.
constexpr std::uint32_t kMaxCount = 65535;

[[noreturn]] void fail(const std::string& why) {
    throw RegexpError("invalid regular expression: " + why);
}

// Tests membership in a small set of code points, written as a UTF-32 literal.
bool in(char32_t c, std::u32string_view set) {
    return set.find(c) != std::u32string_view::npos;
}
// The characters that an atom escape may write as themselves, together with "/".
bool is_syntax_character(char32_t c) {
    return in(c, U"^$\\.*+?()[]{}|");
}
bool is_decimal(char32_t c) {
    return c >= '0' && c <= '9';
}
int hex_value(char32_t c) {
    if (is_decimal(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Characters a class must escape.
bool is_class_set_syntax_character(char32_t c) {
    return in(c, U"()[]{}/-\\|");
}
// Punctuators that may be escaped inside a v-flag class, where the escape stands for the character
// itself.
bool is_class_set_reserved_punctuator(char32_t c) {
    return in(c, U"&-!#%,:;<=>@`~");
}
// The characters whose doubling is reserved inside a class.
bool is_class_set_reserved_double(char32_t c) {
    return in(c, U"&!#$%*+,.:;<=>?@^`~");
}
// Surrogate tests for joining a UTF-16 pair written in a pattern into one code point.
bool is_lead_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_trail_surrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Builds a union that holds only the given ranges.
ClassSet set_of(std::initializer_list<Range> ranges) {
    ClassSet s;
    s.ranges.assign(ranges.begin(), ranges.end());
    return s;
}
// A Complement always has exactly one operand, which the emitters read as operands.front().
ClassSet complement_of(ClassSet inner) {
    ClassSet s;
    s.op = ClassSet::Op::Complement;
    s.operands.push_back(std::move(inner));
    return s;
}

// ASCII-only sets, as ECMAScript defines \d and \w.
ClassSet digit_set() {
    return set_of({{'0', '9'}});
}
ClassSet word_set() {
    return set_of({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
}
// White space and line terminators.
ClassSet space_set() {
    return set_of({{0x09, 0x0D},
                   {0x20, 0x20},
                   {0xA0, 0xA0},
                   {0x1680, 0x1680},
                   {0x2000, 0x200A},
                   {0x2028, 0x2029},
                   {0x202F, 0x202F},
                   {0x205F, 0x205F},
                   {0x3000, 0x3000},
                   {0xFEFF, 0xFEFF}});
}

// Pairs a name that a pattern may write with the canonical value passed on to the engine.
struct Alias {
    std::string_view name;
    std::string_view value;
};

// General category values, long and short, with the short name the engines read.
constexpr Alias kGeneralCategories[] = {
    {"C", "C"},
    {"Other", "C"},
    {"Cc", "Cc"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Cf", "Cf"},
    {"Format", "Cf"},
    {"Cn", "Cn"},
    {"Unassigned", "Cn"},
    {"Co", "Co"},
    {"Private_Use", "Co"},
    {"Cs", "Cs"},
    {"Surrogate", "Cs"},
    {"L", "L"},
    {"Letter", "L"},
    {"LC", "LC"},
    {"Cased_Letter", "LC"},
    {"Ll", "Ll"},
    {"Lowercase_Letter", "Ll"},
    {"Lm", "Lm"},
    {"Modifier_Letter", "Lm"},
    {"Lo", "Lo"},
    {"Other_Letter", "Lo"},
    {"Lt", "Lt"},
    {"Titlecase_Letter", "Lt"},
    {"Lu", "Lu"},
    {"Uppercase_Letter", "Lu"},
    {"M", "M"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Mc", "Mc"},
    {"Spacing_Mark", "Mc"},
    {"Me", "Me"},
    {"Enclosing_Mark", "Me"},
    {"Mn", "Mn"},
    {"Nonspacing_Mark", "Mn"},
    {"N", "N"},
    {"Number", "N"},
    {"Nd", "Nd"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Nl", "Nl"},
    {"Letter_Number", "Nl"},
    {"No", "No"},
    {"Other_Number", "No"},
    {"P", "P"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Pc", "Pc"},
    {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"},
    {"Dash_Punctuation", "Pd"},
    {"Pe", "Pe"},
    {"Close_Punctuation", "Pe"},
    {"Pf", "Pf"},
    {"Final_Punctuation", "Pf"},
    {"Pi", "Pi"},
    {"Initial_Punctuation", "Pi"},
    {"Po", "Po"},
    {"Other_Punctuation", "Po"},
    {"Ps", "Ps"},
    {"Open_Punctuation", "Ps"},
    {"S", "S"},
    {"Symbol", "S"},
    {"Sc", "Sc"},
    {"Currency_Symbol", "Sc"},
    {"Sk", "Sk"},
    {"Modifier_Symbol", "Sk"},
    {"Sm", "Sm"},
    {"Math_Symbol", "Sm"},
    {"So", "So"},
    {"Other_Symbol", "So"},
    {"Z", "Z"},
    {"Separator", "Z"},
    {"Zl", "Zl"},
    {"Line_Separator", "Zl"},
    {"Zp", "Zp"},
    {"Paragraph_Separator", "Zp"},
    {"Zs", "Zs"},
    {"Space_Separator", "Zs"},
};

// The binary properties a pattern may name, long and short, with the long name.
constexpr Alias kBinaryProperties[] = {
    {"ASCII_Hex_Digit", "ASCII_Hex_Digit"},
    {"AHex", "ASCII_Hex_Digit"},
    {"Alphabetic", "Alphabetic"},
    {"Alpha", "Alphabetic"},
    {"Bidi_Control", "Bidi_Control"},
    {"Bidi_C", "Bidi_Control"},
    {"Bidi_Mirrored", "Bidi_Mirrored"},
    {"Bidi_M", "Bidi_Mirrored"},
    {"Case_Ignorable", "Case_Ignorable"},
    {"CI", "Case_Ignorable"},
    {"Cased", "Cased"},
    {"Changes_When_Casefolded", "Changes_When_Casefolded"},
    {"CWCF", "Changes_When_Casefolded"},
    {"Changes_When_Casemapped", "Changes_When_Casemapped"},
    {"CWCM", "Changes_When_Casemapped"},
    {"Changes_When_Lowercased", "Changes_When_Lowercased"},
    {"CWL", "Changes_When_Lowercased"},
    {"Changes_When_NFKC_Casefolded", "Changes_When_NFKC_Casefolded"},
    {"CWKCF", "Changes_When_NFKC_Casefolded"},
    {"Changes_When_Titlecased", "Changes_When_Titlecased"},
    {"CWT", "Changes_When_Titlecased"},
    {"Changes_When_Uppercased", "Changes_When_Uppercased"},
    {"CWU", "Changes_When_Uppercased"},
    {"Dash", "Dash"},
    {"Default_Ignorable_Code_Point", "Default_Ignorable_Code_Point"},
    {"DI", "Default_Ignorable_Code_Point"},
    {"Deprecated", "Deprecated"},
    {"Dep", "Deprecated"},
    {"Diacritic", "Diacritic"},
    {"Dia", "Diacritic"},
    {"Emoji", "Emoji"},
    {"Emoji_Component", "Emoji_Component"},
    {"EComp", "Emoji_Component"},
    {"Emoji_Modifier", "Emoji_Modifier"},
    {"EMod", "Emoji_Modifier"},
    {"Emoji_Modifier_Base", "Emoji_Modifier_Base"},
    {"EBase", "Emoji_Modifier_Base"},
    {"Emoji_Presentation", "Emoji_Presentation"},
    {"EPres", "Emoji_Presentation"},
    {"Extended_Pictographic", "Extended_Pictographic"},
    {"ExtPict", "Extended_Pictographic"},
    {"Extender", "Extender"},
    {"Ext", "Extender"},
    {"Grapheme_Base", "Grapheme_Base"},
    {"Gr_Base", "Grapheme_Base"},
    {"Grapheme_Extend", "Grapheme_Extend"},
    {"Gr_Ext", "Grapheme_Extend"},
    {"Hex_Digit", "Hex_Digit"},
    {"Hex", "Hex_Digit"},
    {"IDS_Binary_Operator", "IDS_Binary_Operator"},
    {"IDSB", "IDS_Binary_Operator"},
    {"IDS_Trinary_Operator", "IDS_Trinary_Operator"},
    {"IDST", "IDS_Trinary_Operator"},
    {"ID_Continue", "ID_Continue"},
    {"IDC", "ID_Continue"},
    {"ID_Start", "ID_Start"},
    {"IDS", "ID_Start"},
    {"Ideographic", "Ideographic"},
    {"Ideo", "Ideographic"},
    {"Join_Control", "Join_Control"},
    {"Join_C", "Join_Control"},
    {"Logical_Order_Exception", "Logical_Order_Exception"},
    {"LOE", "Logical_Order_Exception"},
    {"Lowercase", "Lowercase"},
    {"Lower", "Lowercase"},
    {"Math", "Math"},
    {"Noncharacter_Code_Point", "Noncharacter_Code_Point"},
    {"NChar", "Noncharacter_Code_Point"},
    {"Pattern_Syntax", "Pattern_Syntax"},
    {"Pat_Syn", "Pattern_Syntax"},
    {"Pattern_White_Space", "Pattern_White_Space"},
    {"Pat_WS", "Pattern_White_Space"},
    {"Quotation_Mark", "Quotation_Mark"},
    {"QMark", "Quotation_Mark"},
    {"Radical", "Radical"},
    {"Regional_Indicator", "Regional_Indicator"},
    {"RI", "Regional_Indicator"},
    {"Sentence_Terminal", "Sentence_Terminal"},
    {"STerm", "Sentence_Terminal"},
    {"Soft_Dotted", "Soft_Dotted"},
    {"SD", "Soft_Dotted"},
    {"Terminal_Punctuation", "Terminal_Punctuation"},
    {"Term", "Terminal_Punctuation"},
    {"Unified_Ideograph", "Unified_Ideograph"},
    {"UIdeo", "Unified_Ideograph"},
    {"Uppercase", "Uppercase"},
    {"Upper", "Uppercase"},
    {"Variation_Selector", "Variation_Selector"},
    {"VS", "Variation_Selector"},
    {"White_Space", "White_Space"},
    {"space", "White_Space"},
    {"XID_Continue", "XID_Continue"},
    {"XIDC", "XID_Continue"},
    {"XID_Start", "XID_Start"},
    {"XIDS", "XID_Start"},
};

// Properties of strings: valid with the "v" flag, but no engine here can expand them.
constexpr std::string_view kPropertiesOfStrings[] = {
    "Basic_Emoji",
    "Emoji_Keycap_Sequence",
    "RGI_Emoji_Modifier_Sequence",
    "RGI_Emoji_Flag_Sequence",
    "RGI_Emoji_Tag_Sequence",
    "RGI_Emoji_ZWJ_Sequence",
    "RGI_Emoji",
};

// Linear, case-sensitive exact search. Returns nullopt when the name is absent, so loose spellings
// such as "lu" for "Lu" are refused.
std::optional<std::string_view> lookup(const Alias* begin, const Alias* end,
                                       std::string_view name) {
    for (const Alias* a = begin; a != end; ++a)
        if (a->name == name) return a->value;
    return std::nullopt;
}

// One Parser handles one pattern, and run is called once. pos_ walks in_, the pattern decoded to
// code points, and depth_ counts nested disjunctions and classes so that deep input fails instead
// of exhausting the stack.
class Parser {
  public:
    explicit Parser(std::string_view pattern) : in_(utf8_decode(pattern)) {}

    // prescan must run first so names_ is complete before any \k or numbered reference is checked.
    // A disjunction stops at a ")" it cannot close, so leftover input means an unbalanced ")", as
    // in "a)b".
    Tree run() {
        prescan();
        Tree tree;
        tree.root = disjunction();
        if (pos_ < in_.size()) fail("unmatched ')'");
        tree.group_count = captures_;
        return tree;
    }

  private:
    // One thing a class is made of: a single character (which may start a range) or a set.
    struct Item {
        // True when the item is one code point held in cp; set is then unused.
        bool is_char = false;
        char32_t cp = 0;
        ClassSet set;
        // True when the set may hold strings that are not a single code point, which come from
        // \q{...}. A negated class requires this to be false.
        bool may_contain_strings = false;
    };

    // Reading past the end gives kEnd, so lookahead tests such as at(pos_ + 3) need no bounds
    // checks.
    char32_t at(std::size_t i) const { return i < in_.size() ? in_[i] : kEnd; }
    char32_t peek() const { return at(pos_); }
    bool at_end() const { return pos_ >= in_.size(); }
    // Consumes one code point, failing at the end of the pattern instead of returning kEnd.
    char32_t next() {
        char32_t c = peek();
        if (c == kEnd) fail("unexpected end of pattern");
        ++pos_;
        return c;
    }
    void expect(char32_t c, const char* what) {
        if (peek() != c) fail(what);
        ++pos_;
    }

    // Counts nesting through disjunction and character_class; the destructor restores the count
    // even when a nested call throws. With kMaxDepth at 200, the 201st nested "(" or "[" fails.
    struct DepthGuard {
        explicit DepthGuard(int& d) : depth(d) {
            if (++depth > kMaxDepth) fail("the pattern nests too deeply");
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    // Counts the capturing groups and collects their names, for backreferences that point
    // forward.
    void prescan() {
        // Escapes skip their next character, and brackets are counted so that a "(" inside a
        // class, even a nested one, is not a group. A plain "(" adds an unnamed slot and
        // "(?<name>" adds a named one. Lookbehinds and other "(?" forms add nothing, so entry n -
        // 1 of names_ belongs to group n.
        int class_depth = 0;
        for (std::size_t i = 0; i < in_.size(); ++i) {
            char32_t c = in_[i];
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '[') {
                ++class_depth;
                continue;
            }
            if (c == ']' && class_depth > 0) {
                --class_depth;
                continue;
            }
            if (class_depth > 0 || c != '(') continue;
            if (at(i + 1) != '?') {
                names_.emplace_back();
                continue;
            }
            // "(?<" followed by "=" or "!" is a lookbehind rather than a named group.
            if (at(i + 2) == '<' && at(i + 3) != '=' && at(i + 3) != '!') {
                std::size_t p = i + 3;
                std::string name;
                try {
                    name = group_name(p);
                } catch (const RegexpError&) {
                    // Reported where the group is parsed.
                }
                names_.push_back(name);
            }
        }
    }

    // Splits alternatives at "|". A lone alternative is returned without an Alternation node, so
    // "a|b" gives Alternation[a, b] while "ab" gives the Sequence itself.
    Node disjunction() {
        DepthGuard guard(depth_);
        std::vector<Node> alternatives;
        alternatives.push_back(alternative());
        while (peek() == '|') {
            ++pos_;
            alternatives.push_back(alternative());
        }
        if (alternatives.size() == 1) return std::move(alternatives.front());
        Node n;
        n.kind = Node::Kind::Alternation;
        n.children = std::move(alternatives);
        return n;
    }

    // Collects terms up to the end, "|" or ")". One term is returned alone and none gives Empty,
    // so "a||b" has an Empty middle alternative.
    Node alternative() {
        Node n;
        n.kind = Node::Kind::Sequence;
        while (!at_end() && peek() != '|' && peek() != ')') n.children.push_back(term());
        if (n.children.size() == 1) return std::move(n.children.front());
        if (n.children.empty()) n.kind = Node::Kind::Empty;
        return n;
    }

    Node term() {
        char32_t c = peek();
        Node n;
        // The anchor records the m flag in force at its position, which an enclosing modifier
        // group may have changed.
        if (c == '^' || c == '$') {
            ++pos_;
            n.kind = c == '^' ? Node::Kind::LineStart : Node::Kind::LineEnd;
            n.multiline = multiline_;
            return n;
        }
        // \b and \B are read here as assertions, so a quantifier after them reaches atom and fails
        // there.
        if (c == '\\' && (at(pos_ + 1) == 'b' || at(pos_ + 1) == 'B')) {
            n.kind = at(pos_ + 1) == 'b' ? Node::Kind::WordBoundary : Node::Kind::NotWordBoundary;
            pos_ += 2;
            return n;
        }
        if (c == '(' && at(pos_ + 1) == '?') {
            bool ahead = at(pos_ + 2) == '=' || at(pos_ + 2) == '!';
            bool behind = at(pos_ + 2) == '<' && (at(pos_ + 3) == '=' || at(pos_ + 3) == '!');
            if (ahead || behind) {
                n.kind = Node::Kind::Look;
                n.behind = behind;
                n.negative = at(pos_ + (behind ? 3 : 2)) == '!';
                // Skips "(?=" or "(?!", which is three code points, or "(?<=" or "(?<!", which is
                // four.
                pos_ += behind ? 4 : 3;
                n.children.push_back(disjunction());
                expect(')', "unterminated group");
                // Assertions take no quantifier; one here fails as an atom below.
                return n;
            }
        }
        return quantified(atom());
    }

    // Wraps the atom in a Repeat if a quantifier follows, and otherwise returns it unchanged.
    Node quantified(Node atom) {
        std::uint32_t min = 0, max = 0;
        char32_t c = peek();
        if (c == '*') {
            min = 0;
            max = Node::kUnbounded;
        } else if (c == '+') {
            min = 1;
            max = Node::kUnbounded;
        } else if (c == '?') {
            min = 0;
            max = 1;
        } else if (c == '{') {
            // Reads with a local p and moves pos_ only once the closing "}" has been checked.
            // "{2}" gives min and max 2, "{2,}" gives max unbounded, and "{2,5}" gives 2 and 5.
            std::size_t p = pos_ + 1;
            auto number = [&](std::uint32_t& out) {
                if (!is_decimal(at(p))) return false;
                std::uint64_t v = 0;
                while (is_decimal(at(p))) {
                    // Digits saturate instead of wrapping, so a very long number is still compared
                    // as a large value.
                    v = std::min<std::uint64_t>(v * 10 + (at(p) - '0'), 0xFFFFFFFFull);
                    ++p;
                }
                out = static_cast<std::uint32_t>(v);
                return true;
            };
            if (!number(min)) fail("incomplete quantifier");
            max = min;
            if (at(p) == ',') {
                ++p;
                if (!number(max)) max = Node::kUnbounded;
            }
            if (at(p) != '}') fail("incomplete quantifier");
            if (min > max) fail("numbers out of order in quantifier");
            if (min > kMaxCount || (max != Node::kUnbounded && max > kMaxCount))
                fail("quantifier count too large");
            pos_ = p;
        } else {
            return atom;
        }
        ++pos_;
        Node n;
        n.kind = Node::Kind::Repeat;
        n.min = min;
        n.max = max;
        // A trailing "?" after any quantifier makes the repeat lazy.
        if (peek() == '?') {
            ++pos_;
            n.greedy = false;
        }
        n.children.push_back(std::move(atom));
        return n;
    }

    Node atom() {
        char32_t c = peek();
        Node n;
        switch (c) {
            // Without s, "." is the complement of the first three entries of kLineTerminators;
            // with s it is the complement of the empty set, so any code point.
            case '.':
                ++pos_;
                n.kind = Node::Kind::Class;
                n.set = std::make_shared<const ClassSet>(
                    dot_all_ ? complement_of(ClassSet{})
                             : complement_of(set_of({kLineTerminators[0], kLineTerminators[1],
                                                     kLineTerminators[2]})));
                return n;
            case '(':
                return group();
            case '[': {
                Item item = character_class();
                n.kind = Node::Kind::Class;
                n.set = std::make_shared<const ClassSet>(std::move(item.set));
                return n;
            }
            case '\\':
                return atom_escape();
            // A quantifier where an atom is expected has nothing to repeat.
            case '*':
            case '+':
            case '?':
                fail("nothing to repeat");
            // Under v-flag rules a lone brace is an error, not a literal.
            case '{':
                fail("lone quantifier brackets");
            case '}':
            case ']':
                fail("lone bracket");
            case ')':
                fail("unmatched ')'");
            default:
                ++pos_;
                n.kind = Node::Kind::Char;
                n.cp = c;
                return n;
        }
    }

    // The m and s flags are saved here and restored after the ")", so modifiers affect only the
    // group's own contents. Captures are numbered as their "(" is met, in the same order prescan
    // counted them.
    Node group() {
        ++pos_;  // '('
        Node n;
        n.kind = Node::Kind::Group;
        bool saved_multiline = multiline_, saved_dot_all = dot_all_;
        if (peek() == '?') {
            ++pos_;
            char32_t c = peek();
            if (c == ':') {
                ++pos_;
            } else if (c == '<') {
                ++pos_;
                // Names must be unique across the whole pattern; a name repeated even in another
                // alternative fails.
                std::string name = group_name(pos_);
                for (const auto& seen : seen_names_)
                    if (seen == name) fail("duplicate group name");
                seen_names_.push_back(name);
                n.capture = ++captures_;
            } else {
                modifiers(n);
            }
        } else {
            n.capture = ++captures_;
        }
        n.children.push_back(disjunction());
        expect(')', "unterminated group");
        multiline_ = saved_multiline;
        dot_all_ = saved_dot_all;
        return n;
    }

    // "(?ims-ims:": flags that hold inside the group.
    void modifiers(Node& n) {
        std::u32string add, remove;
        while (in(peek(), U"ims")) add += next();
        bool dash = peek() == '-';
        if (dash) {
            ++pos_;
            while (in(peek(), U"ims")) remove += next();
            if (add.empty() && remove.empty()) fail("invalid group");
        }
        if (peek() != ':' || (add.empty() && !dash)) fail("invalid group");
        ++pos_;
        std::u32string all = add + remove;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all.find(all[i], i + 1) != std::u32string::npos) fail("repeated flag in group");
        if (in('i', add)) n.ignore_case = true;
        if (in('i', remove)) n.ignore_case = false;
        if (in('m', add)) multiline_ = true;
        if (in('m', remove)) multiline_ = false;
        if (in('s', add)) dot_all_ = true;
        if (in('s', remove)) dot_all_ = false;
    }

    // A group name after "<" up to its ">"; `p` ends after the ">".
    std::string group_name(std::size_t& p) {
        std::u32string name;
        for (;;) {
            char32_t c = at(p);
            if (c == '>') {
                ++p;
                break;
            }
            if (c == kEnd) fail("invalid group name");
            ++p;
            if (c == '\\') {
                if (at(p) != 'u') fail("invalid group name");
                ++p;
                c = unicode_escape(p);
            } else if (is_lead_surrogate(c) && is_trail_surrogate(at(p))) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (at(p) - 0xDC00);
                ++p;
            }
            bool ok = name.empty()
                          ? (c == '$' || c == '_' || unicode::is_id_start(c))
                          : (c == '$' || c == 0x200C || c == 0x200D || unicode::is_id_continue(c));
            if (!ok) fail("invalid group name");
            name += c;
        }
        if (name.empty()) fail("invalid group name");
        return utf8_encode(name);
    }

    // After "u": "{hex}" or four hex digits (a surrogate pair written as two escapes is one
    // code point). `p` ends after the escape.
    char32_t unicode_escape(std::size_t& p) {
        auto hex4 = [&](std::size_t q, char32_t& out) {
            char32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                int h = hex_value(at(q + k));
                if (h < 0) return false;
                v = v * 16 + static_cast<char32_t>(h);
            }
            out = v;
            return true;
        };
        if (at(p) == '{') {
            ++p;
            char32_t v = 0;
            std::size_t digits = 0;
            while (hex_value(at(p)) >= 0) {
                v = v * 16 + static_cast<char32_t>(hex_value(at(p)));
                if (v > 0x10FFFF) fail("invalid Unicode escape");
                ++p;
                ++digits;
            }
            if (digits == 0 || at(p) != '}') fail("invalid Unicode escape");
            ++p;
            return v;
        }
        char32_t v = 0;
        if (!hex4(p, v)) fail("invalid Unicode escape");
        p += 4;
        char32_t trail = 0;
        if (is_lead_surrogate(v) && at(p) == '\\' && at(p + 1) == 'u' && hex4(p + 2, trail) &&
            is_trail_surrogate(trail)) {
            p += 6;
            v = 0x10000 + ((v - 0xD800) << 10) + (trail - 0xDC00);
        }
        return v;
    }

    // The character an escape stands for, after its "\" and first character `c`.
    char32_t character_escape(char32_t c) {
        // pos_ already points past `c`, so the multi-character escapes read onward from pos_.
        switch (c) {
            case 'f':
                return 0x0C;
            case 'n':
                return 0x0A;
            case 'r':
                return 0x0D;
            case 't':
                return 0x09;
            case 'v':
                return 0x0B;
            case 'c': {
                char32_t letter = peek();
                if (!is_ascii_letter(letter)) fail("invalid control escape");
                ++pos_;
                // For \cJ, "J" is 74 and 74 % 32 = 10, a line feed; "j" is 106, which gives 10 as
                // well.
                return letter % 32;
            }
            case '0':
                // "\0" followed by a digit would be a legacy octal escape, which these rules
                // refuse.
                if (is_decimal(peek())) fail("invalid decimal escape");
                return 0;
            case 'x': {
                int hi = hex_value(at(pos_)), lo = hex_value(at(pos_ + 1));
                if (hi < 0 || lo < 0) fail("invalid hexadecimal escape");
                pos_ += 2;
                return static_cast<char32_t>(hi * 16 + lo);
            }
            case 'u':
                return unicode_escape(pos_);
            default:
                // Only syntax characters and "/" escape to themselves; identity escapes of letters
                // and other characters fail.
                if (is_syntax_character(c) || c == '/') return c;
                fail("invalid escape");
        }
    }

    Node atom_escape() {
        ++pos_;  // '\'
        char32_t c = next();
        Node n;
        // A decimal reference may be any number up to the count of capturing groups in the whole
        // pattern, as found by prescan. So "\1(a)" is accepted, while "(a)\2" fails.
        if (c >= '1' && c <= '9') {
            std::uint64_t number = c - '0';
            while (is_decimal(peek()))
                number = std::min<std::uint64_t>(number * 10 + (next() - '0'), 1u << 20);
            if (number > names_.size()) fail("invalid backreference");
            n.kind = Node::Kind::Backreference;
            n.capture = static_cast<std::size_t>(number);
            return n;
        }
        // \k<name> resolves to the first entry in names_ with that name, and its group number is
        // that index plus one.
        if (c == 'k') {
            if (peek() != '<') fail("invalid named reference");
            ++pos_;
            std::string name = group_name(pos_);
            auto it = std::find(names_.begin(), names_.end(), name);
            if (it == names_.end()) fail("invalid named reference");
            n.kind = Node::Kind::Backreference;
            n.capture = static_cast<std::size_t>(it - names_.begin()) + 1;
            return n;
        }
        if (in(c, U"dDsSwWpP")) {
            n.kind = Node::Kind::Class;
            n.set = std::make_shared<const ClassSet>(class_escape(c));
            return n;
        }
        n.kind = Node::Kind::Char;
        n.cp = character_escape(c);
        return n;
    }

    // \d \D \s \S \w \W \p{..} \P{..}, after the "\" and letter.
    ClassSet class_escape(char32_t c) {
        switch (c) {
            case 'd':
                return digit_set();
            case 'D':
                return complement_of(digit_set());
            case 's':
                return space_set();
            case 'S':
                return complement_of(space_set());
            case 'w':
                return word_set();
            case 'W':
                return complement_of(word_set());
            default:
                return property(c == 'P');
        }
    }

    // Reads \p{Name} or \p{Name=Value}, whose words are ASCII letters, digits and "_". With a
    // value, gc values map through kGeneralCategories, and Script or Script_Extensions values are
    // checked with ICU. A lone name is tried as a general category, then Any, ASCII, Assigned, the
    // binary properties and the properties of strings, in that order. So \p{Lu} and \p{Letter} are
    // categories and \p{Alpha} is binary.
    ClassSet property(bool negated) {
        expect('{', "invalid property name");
        auto word = [&] {
            std::string out;
            while (is_ascii_letter(peek()) || is_decimal(peek()) || peek() == '_')
                out += static_cast<char>(next());
            return out;
        };
        std::string name = word(), value;
        bool has_value = peek() == '=';
        if (has_value) {
            ++pos_;
            value = word();
            if (value.empty()) fail("invalid property name");
        }
        expect('}', "invalid property name");
        ClassSet set;
        const auto* gc_begin = std::begin(kGeneralCategories);
        const auto* gc_end = std::end(kGeneralCategories);
        if (has_value) {
            if (name == "General_Category" || name == "gc") {
                auto gc = lookup(gc_begin, gc_end, value);
                if (!gc) fail("invalid property name");
                set.properties.push_back({Property::Kind::GeneralCategory, std::string(*gc)});
            } else if (name == "Script" || name == "sc" || name == "Script_Extensions" ||
                       name == "scx") {
                if (!unicode::is_script_value(value)) fail("invalid property name");
                bool extensions = name == "Script_Extensions" || name == "scx";
                set.properties.push_back(
                    {extensions ? Property::Kind::ScriptExtensions : Property::Kind::Script,
                     value});
            } else {
                fail("invalid property name");
            }
        } else if (auto gc = lookup(gc_begin, gc_end, name)) {
            set.properties.push_back({Property::Kind::GeneralCategory, std::string(*gc)});
        } else if (name == "Any") {
            set.ranges.push_back({0, 0x10FFFF});
        } else if (name == "ASCII") {
            set.ranges.push_back({0, 0x7F});
        } else if (name == "Assigned") {
            // Assigned is written as the complement of the Cn category, the unassigned code
            // points.
            ClassSet unassigned;
            unassigned.properties.push_back({Property::Kind::GeneralCategory, "Cn"});
            set = complement_of(std::move(unassigned));
        } else if (auto binary =
                       lookup(std::begin(kBinaryProperties), std::end(kBinaryProperties), name)) {
            set.properties.push_back({Property::Kind::Binary, std::string(*binary)});
        } else if (std::find(std::begin(kPropertiesOfStrings), std::end(kPropertiesOfStrings),
                             name) != std::end(kPropertiesOfStrings)) {
            // Properties of strings are refused either way: negated ones with the syntax error
            // text, others with a message not prefixed as invalid.
            if (negated) fail("negated property of strings");
            throw RegexpError("properties of strings such as \\p{" + name + "} are not supported");
        } else {
            fail("invalid property name");
        }
        // \P wraps the set in a Complement instead of negating each part.
        return negated ? complement_of(std::move(set)) : set;
    }

    // "[...]" with the "v" flag's nested classes and set operations.
    Item character_class() {
        // A negated class is the Complement of its contents. It fails when those contents may hold
        // strings, as in [^\q{ab}].
        DepthGuard guard(depth_);
        ++pos_;  // '['
        bool negated = peek() == '^';
        if (negated) ++pos_;
        Item result = class_contents();
        expect(']', "unterminated character class");
        if (negated) {
            if (result.may_contain_strings) fail("negated character class may contain strings");
            result.set = complement_of(std::move(result.set));
            result.set.strings.clear();
        }
        result.is_char = false;
        return result;
    }

    // Turns a single-character item into a one-point range so it can stand as a set operand.
    static ClassSet as_set(Item& item) {
        if (!item.is_char) return std::move(item.set);
        return set_of({{item.cp, item.cp}});
    }

    // Appends strings not already present, keeping the order in which they were first seen.
    static void add_strings(std::vector<std::u32string>& to,
                            const std::vector<std::u32string>& from) {
        for (const auto& s : from)
            if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
    }

    bool at_double(char32_t c) const { return peek() == c && at(pos_ + 1) == c; }

    // After the first operand, "&&" or "--" makes the whole class one set operation with a single
    // operator; otherwise the class is a union. [\w--\d] gives Subtraction{word, digit}, while a
    // mix such as [a&&b--c] fails at the "--".
    Item class_contents() {
        Item result;
        // An empty class is a Union with no ranges, properties or operands, which alternation
        // writes as kNeverMatches.
        if (peek() == ']') return result;  // the empty class matches nothing
        Item first = class_operand();
        if (at_double('&') || at_double('-')) {
            char32_t op = peek();
            result.set.op = op == '&' ? ClassSet::Op::Intersection : ClassSet::Op::Subtraction;
            result.may_contain_strings = first.may_contain_strings;
            // Strings are tracked through the operation: intersection keeps the strings found in
            // every operand, and subtraction drops the strings found in any later operand.
            // [\q{ab|cd}--\q{cd}] keeps only "ab".
            std::vector<std::u32string> strings =
                first.is_char ? std::vector<std::u32string>{} : first.set.strings;
            result.set.operands.push_back(as_set(first));
            while (at_double(op)) {
                pos_ += 2;
                // A third "&", as in "&&&", is refused.
                if (op == '&' && peek() == '&') fail("invalid set operation");
                Item operand = class_operand();
                // A single character followed by a single "-" would be a range, which an operand
                // of a set operation cannot be, as in [a&&b-c].
                if (operand.is_char && peek() == '-' && at(pos_ + 1) != '-')
                    fail("invalid set operation");
                const std::vector<std::u32string> none;
                const auto& other = operand.is_char ? none : operand.set.strings;
                if (op == '&') {
                    // Under intersection, strings remain possible only while every operand may
                    // hold them; subtraction keeps the first operand's flag.
                    result.may_contain_strings =
                        result.may_contain_strings && operand.may_contain_strings;
                    std::erase_if(strings, [&](const std::u32string& s) {
                        return std::find(other.begin(), other.end(), s) == other.end();
                    });
                } else {
                    std::erase_if(strings, [&](const std::u32string& s) {
                        return std::find(other.begin(), other.end(), s) != other.end();
                    });
                }
                result.set.operands.push_back(as_set(operand));
            }
            // Anything other than "]" after the last operand fails, including a different
            // operator.
            if (peek() != ']') fail("invalid set operation");
            result.set.strings = std::move(strings);
            return result;
        }
        // A union of characters, ranges and sets.
        Item item = std::move(first);
        for (;;) {
            // A character followed by one "-" and then neither "-" nor "]" starts a range, and
            // both ends must be single characters in order. [a-z] gives {a, z} and [z-a] fails. A
            // "-" just before "]" is left to class_set_character, which refuses it as syntax.
            if (item.is_char && peek() == '-' && at(pos_ + 1) != '-' && at(pos_ + 1) != ']') {
                ++pos_;
                Item hi = class_operand();
                if (!hi.is_char) fail("invalid character class range");
                if (item.cp > hi.cp) fail("range out of order in character class");
                result.set.ranges.push_back({item.cp, hi.cp});
            } else if (item.is_char) {
                result.set.ranges.push_back({item.cp, item.cp});
            } else {
                // The strings of a nested set move up into this union and are cleared in the
                // operand, leaving the outer strings list as the one class_text writes.
                result.may_contain_strings |= item.may_contain_strings;
                add_strings(result.set.strings, item.set.strings);
                item.set.strings.clear();
                result.set.operands.push_back(std::move(item.set));
            }
            // Stopping at the end lets the caller's expect(']') report the class as unterminated.
            if (peek() == ']' || at_end()) break;
            item = class_operand();
        }
        return result;
    }

    // One character of a class or of a \q{...} string; `c` is not yet consumed.
    char32_t class_set_character(bool in_string) {
        char32_t c = peek();
        if (c == kEnd) fail("unterminated character class");
        if (c == '\\') {
            ++pos_;
            char32_t e = next();
            if (e == 'b') return 0x08;
            if (is_class_set_reserved_punctuator(e)) return e;
            // Inside \q{...} only single characters are allowed, so class escapes and a nested \q
            // fail.
            if (in_string && in(e, U"dDsSwWpPq")) fail("invalid escape in class string");
            return character_escape(e);
        }
        if (is_class_set_syntax_character(c)) fail("invalid character in character class");
        if (is_class_set_reserved_double(c) && at(pos_ + 1) == c)
            fail("invalid set operation in character class");
        ++pos_;
        return c;
    }

    Item class_operand() {
        Item item;
        char32_t c = peek();
        // A nested "[" is a full class with its own negation and operations.
        if (c == '[') return character_class();
        if (c == '\\') {
            char32_t e = at(pos_ + 1);
            if (in(e, U"dDsSwWpP")) {
                pos_ += 2;
                item.set = class_escape(e);
                return item;
            }
            if (e == 'q') {
                pos_ += 2;
                return class_strings();
            }
        }
        item.is_char = true;
        item.cp = class_set_character(false);
        return item;
    }

    // "\q{abc|d|}" after the "\q".
    Item class_strings() {
        expect('{', "invalid class string disjunction");
        Item item;
        std::u32string current;
        for (;;) {
            char32_t c = peek();
            if (c == '}' || c == '|') {
                ++pos_;
                if (current.size() == 1) {
                    item.set.ranges.push_back({current[0], current[0]});
                } else {
                    item.may_contain_strings = true;
                    add_strings(item.set.strings, {current});
                }
                current.clear();
                if (c == '}') break;
                continue;
            }
            // class_set_character fails at the end of the pattern, so an unclosed \q{ fails as an
            // unterminated class.
            current += class_set_character(true);
        }
        return item;
    }

    std::u32string in_;
    std::size_t pos_ = 0;
    std::size_t captures_ = 0;
    std::vector<std::string> names_;  // one per capturing group, "" for unnamed ones
    // Names of the groups parsed so far, used to refuse a duplicate.
    std::vector<std::string> seen_names_;
    // The m and s flags in force at pos_: group saves and restores them, and modifiers changes
    // them.
    bool multiline_ = false;
    bool dot_all_ = false;
    int depth_ = 0;
};

}  // namespace

// Drops surrogates, then sorts by low end and merges ranges that overlap or touch. {0x41,0x45},
// {0x44,0x50} and {0x51,0x51} become {0x41,0x51}. {0xD000,0xE100} becomes {0xD000,0xD7FF} and
// {0xE000,0xE100}, and a range wholly within the surrogates disappears.
std::vector<Range> merged_ranges(std::vector<Range> ranges) {
    std::vector<Range> split;
    for (const Range& r : ranges) {
        if (r.hi < 0xD800 || r.lo > 0xDFFF) {
            split.push_back(r);
            continue;
        }
        if (r.lo < 0xD800) split.push_back({r.lo, 0xD7FF});
        if (r.hi > 0xDFFF) split.push_back({0xE000, r.hi});
    }
    std::sort(split.begin(), split.end(),
              [](const Range& a, const Range& b) { return a.lo < b.lo; });
    std::vector<Range> out;
    for (const Range& r : split) {
        // The "+ 1" joins adjacent ranges, so {0x41,0x45} and {0x46,0x48} become one range.
        if (!out.empty() && r.lo <= out.back().hi + 1) {
            out.back().hi = std::max(out.back().hi, r.hi);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

Tree parse(std::string_view pattern) {
    return Parser(pattern).run();
}

// No parts gives kNeverMatches and one part is returned unwrapped; more parts are joined inside a
// non-capturing group.
std::string alternation(const std::vector<std::string>& parts) {
    if (parts.empty()) return std::string(kNeverMatches);
    if (parts.size() == 1) return parts.front();
    std::string out = "(?:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '|';
        out += parts[i];
    }
    return out + ")";
}

// Intersection writes a lookahead for every operand but the last, and the last operand consumes
// the code point: (?:(?=A)(?=B)C). Subtraction writes a negative lookahead for each later operand,
// then lets the first consume. Because each operand's text takes exactly one code point, every
// lookahead tests the same code point that gets consumed.
std::string set_operation_text(const ClassSet& s, const SetText& one_code_point) {
    std::string out = "(?:";
    if (s.op == ClassSet::Op::Intersection) {
        for (std::size_t i = 0; i + 1 < s.operands.size(); ++i)
            out += "(?=" + one_code_point(s.operands[i]) + ")";
        return out + one_code_point(s.operands.back()) + ")";
    }
    for (std::size_t i = 1; i < s.operands.size(); ++i)
        out += "(?!" + one_code_point(s.operands[i]) + ")";
    return out + one_code_point(s.operands.front()) + ")";
}

// Strings are tried longest first, so \q{ab|abc} tries "abc" before "ab", followed by the single
// code point set. An empty string becomes a trailing empty alternative, chosen only when nothing
// longer matches. String characters are written one by one with `literal`.
std::string class_text(const ClassSet& s, const LiteralText& literal,
                       const SetText& one_code_point) {
    if (s.strings.empty()) return one_code_point(s);
    std::vector<std::u32string> strings = s.strings;
    // A stable sort keeps strings of equal length in the order they were collected.
    std::stable_sort(strings.begin(), strings.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out = "(?:";
    bool empty = false;
    for (const auto& str : strings) {
        if (str.empty()) {
            empty = true;
            continue;
        }
        for (char32_t c : str) out += literal(c);
        out += '|';
    }
    out += one_code_point(s);
    if (empty) out += '|';
    return out + ")";
}

}  // namespace regexp_detail
}  // namespace morvex::support
