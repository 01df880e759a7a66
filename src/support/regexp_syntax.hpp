// The parsed form of an ECMAScript regular expression (the "v" flag grammar), as the engines
// of the platforms take it: every construct the pattern used is spelled out here (classes as
// code point ranges and set operations, "." and the class escapes as explicit sets), so that
// each engine's translation has nothing left to interpret.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/regexp.hpp"

namespace morvex::support::regexp_detail {

struct Range {
    char32_t lo, hi;
};

// A \p{...} property in the names the Unicode property aliases give.
struct Property {
    enum class Kind { GeneralCategory, Script, ScriptExtensions, Binary };
    Kind kind;
    std::string value;  // the short general category ("Lu", "LC", ...) or the name as written
};

// What one step of a match takes: one code point out of a set, or one of `strings`.
struct ClassSet {
    enum class Op { Union, Intersection, Subtraction, Complement };
    Op op = Op::Union;
    // Union: its own members besides `operands`.
    std::vector<Range> ranges;
    std::vector<Property> properties;
    // Union: further members; Intersection, Subtraction: the operands in order (the first
    // minus the others); Complement: the one set it takes the complement of.
    std::vector<ClassSet> operands;
    // Strings of other than one code point (\q{...}) the set also matches.
    std::vector<std::u32string> strings;
};

struct Node {
    enum class Kind {
        Empty,
        Char,      // `cp`
        Class,     // `set`
        Sequence,  // `children` in order
        Alternation,
        Group,  // `children[0]`; `capture` > 0 for a capturing group; `ignore_case` for (?i:)
        Look,   // `children[0]`; `behind`, `negative`
        LineStart,
        LineEnd,  // `multiline`
        WordBoundary,
        NotWordBoundary,
        Backreference,  // `capture`
        Repeat,         // `children[0]`, `min`, `max`, `greedy`
    };
    static constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;

    Kind kind = Kind::Empty;
    char32_t cp = 0;
    std::shared_ptr<const ClassSet> set;
    std::vector<Node> children;
    std::size_t capture = 0;
    std::optional<bool> ignore_case;
    bool behind = false;
    bool negative = false;
    bool multiline = false;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool greedy = true;
};

struct Tree {
    Node root;
    std::size_t group_count = 0;
};

// Parses `pattern` as RegExp(pattern, "v") would; throws RegexpError for what it refuses.
Tree parse(std::string_view pattern);

// The compiled form of one platform's engine.
class Program {
  public:
    virtual ~Program() = default;
    virtual std::size_t group_count() const = 0;
    virtual std::optional<std::vector<Regexp::Span>> exec(std::string_view subject) const = 0;
    virtual bool test(std::string_view subject) const = 0;
};

// Implemented once per platform; throws RegexpError for what its engine cannot run.
std::shared_ptr<const Program> compile_program(const Tree& tree, bool ignore_case);

// Sorted, overlapping and adjacent ranges merged, surrogates taken out (no UTF-8 text holds
// them).
std::vector<Range> merged_ranges(std::vector<Range> ranges);

// Line terminators, which "." leaves out.
inline constexpr Range kLineTerminators[] = {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};

// What the translations to every engine write alike, around each engine's own forms: of one
// code point as a literal, and of one code point out of a set.
using LiteralText = std::function<std::string(char32_t)>;
using SetText = std::function<std::string(const ClassSet&)>;

// An expression that never matches.
inline constexpr std::string_view kNeverMatches = "(?!)";

// The parts as alternatives: "(?:a|b)", the one part as it is, or kNeverMatches for none.
std::string alternation(const std::vector<std::string>& parts);

// An intersection or a subtraction, which the engines have no form for: one code point of the
// operand that takes it, behind lookaheads that test it against the others.
std::string set_operation_text(const ClassSet& s, const SetText& one_code_point);

// A class in the order ECMAScript tries its members: longer strings first, then one code
// point of the set, then the empty string.
std::string class_text(const ClassSet& s, const LiteralText& literal,
                       const SetText& one_code_point);

}  // namespace morvex::support::regexp_detail
