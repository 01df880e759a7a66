// The parsed expressions run on the C++ library's ECMAScript engine, over the UTF-8 bytes of
// the subject: code point classes become alternations of byte sequences, so that a class or
// "." takes one whole code point. The engine has no lookbehind, no property classes and no
// flags inside a pattern; those are refused here rather than approximated.
#include <algorithm>
#include <regex>

#include "support/regexp_syntax.hpp"
#include "support/utf8.hpp"

namespace morvex::support::regexp_detail {
namespace {

[[noreturn]] void unsupported(const char* what) {
    throw RegexpError(std::string("this build's regular-expression engine has no ") + what);
}

void append_byte(std::string& out, unsigned b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[(b >> 4) & 0xF];
    out += kHex[b & 0xF];
}

bool is_plain_ascii(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string utf8_bytes(char32_t c) {
    std::string bytes;
    append_utf8(bytes, c);
    return bytes;
}

// One code point as a literal: its bytes, grouped when there are several.
std::string literal(char32_t c) {
    if (is_plain_ascii(c)) return std::string(1, static_cast<char>(c));
    std::string bytes = utf8_bytes(c), out;
    for (unsigned char b : bytes) append_byte(out, b);
    return bytes.size() > 1 ? "(?:" + out + ")" : out;
}

// Byte sequences for the code points lo..hi, all of one encoded length: each a list of byte
// ranges, one per byte.
void byte_sequences(char32_t lo, char32_t hi, std::vector<std::string>& out) {
    static constexpr char32_t kLimits[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    for (char32_t limit : kLimits) {
        if (lo <= limit && hi > limit) {
            byte_sequences(lo, limit, out);
            byte_sequences(limit + 1, hi, out);
            return;
        }
    }
    if (hi < 0x80) {
        std::string s = "[";
        append_byte(s, lo);
        s += '-';
        append_byte(s, hi);
        out.push_back(s + "]");
        return;
    }
    // Split until lo and hi differ only where every continuation byte runs its full range.
    for (int i = 1; i < 4; ++i) {
        char32_t m = (char32_t(1) << (6 * i)) - 1;
        if ((lo & ~m) != (hi & ~m)) {
            if ((lo & m) != 0) {
                byte_sequences(lo, lo | m, out);
                byte_sequences((lo | m) + 1, hi, out);
                return;
            }
            if ((hi & m) != m) {
                byte_sequences(lo, (hi & ~m) - 1, out);
                byte_sequences(hi & ~m, hi, out);
                return;
            }
        }
    }
    std::string a = utf8_bytes(lo), b = utf8_bytes(hi), s;
    for (std::size_t k = 0; k < a.size(); ++k) {
        unsigned x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (x == y) {
            append_byte(s, x);
        } else {
            s += '[';
            append_byte(s, x);
            s += '-';
            append_byte(s, y);
            s += ']';
        }
    }
    out.push_back(s);
}

std::string ranges_text(std::vector<Range> ranges) {
    std::vector<std::string> parts;
    for (const Range& r : merged_ranges(std::move(ranges))) byte_sequences(r.lo, r.hi, parts);
    return alternation(parts);
}

const std::string& any_code_point() {
    static const std::string any = ranges_text({{0, 0x10FFFF}});
    return any;
}

std::string one_code_point(const ClassSet& s) {
    switch (s.op) {
        case ClassSet::Op::Union: {
            if (!s.properties.empty()) unsupported("Unicode property classes");
            std::vector<std::string> parts;
            if (!s.ranges.empty()) parts.push_back(ranges_text(s.ranges));
            for (const ClassSet& o : s.operands) parts.push_back(one_code_point(o));
            return alternation(parts);
        }
        case ClassSet::Op::Intersection:
        case ClassSet::Op::Subtraction:
            return set_operation_text(s, one_code_point);
        case ClassSet::Op::Complement:
            return "(?:(?!" + one_code_point(s.operands.front()) + ")" + any_code_point() + ")";
    }
    return std::string(kNeverMatches);
}

// Capturing groups are numbered in the order they open, which is the order of emission.
struct Emission {
    std::string out;
    std::vector<bool> closed;  // by group number
};

void emit(const Node& n, Emission& e);

void emit_children(const Node& n, Emission& e) {
    for (const Node& c : n.children) emit(c, e);
}

void emit(const Node& n, Emission& e) {
    std::string& out = e.out;
    switch (n.kind) {
        case Node::Kind::Empty:
            return;
        case Node::Kind::Char:
            if (n.cp >= 0xD800 && n.cp <= 0xDFFF)
                out += kNeverMatches;
            else
                out += literal(n.cp);
            return;
        case Node::Kind::Class:
            out += class_text(*n.set, literal, one_code_point);
            return;
        case Node::Kind::Sequence:
            emit_children(n, e);
            return;
        case Node::Kind::Alternation:
            out += "(?:";
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                if (i) out += '|';
                emit(n.children[i], e);
            }
            out += ')';
            return;
        case Node::Kind::Group:
            if (n.ignore_case) unsupported("flags inside a pattern");
            out += n.capture ? "(" : "(?:";
            emit_children(n, e);
            out += ')';
            if (n.capture) {
                if (e.closed.size() <= n.capture) e.closed.resize(n.capture + 1);
                e.closed[n.capture] = true;
            }
            return;
        case Node::Kind::Look:
            if (n.behind) unsupported("lookbehind");
            out += n.negative ? "(?!" : "(?=";
            emit_children(n, e);
            out += ')';
            return;
        case Node::Kind::LineStart:
            if (n.multiline) unsupported("multiline anchors");
            out += '^';
            return;
        case Node::Kind::LineEnd:
            out += n.multiline ? "(?=[\\n\\r]|\\xE2\\x80[\\xA8\\xA9]|$)" : "$";
            return;
        case Node::Kind::WordBoundary:
            out += "\\b";
            return;
        case Node::Kind::NotWordBoundary:
            out += "\\B";
            return;
        case Node::Kind::Backreference:
            // A group that has not closed yet has no value, and a reference to it matches the
            // empty string; this engine refuses such references outright.
            if (n.capture < e.closed.size() && e.closed[n.capture])
                out += "(?:\\" + std::to_string(n.capture) + ")";
            return;
        case Node::Kind::Repeat:
            out += "(?:";
            emit_children(n, e);
            out += ')';
            if (n.max == Node::kUnbounded)
                out += "{" + std::to_string(n.min) + ",}";
            else
                out += "{" + std::to_string(n.min) + "," + std::to_string(n.max) + "}";
            if (!n.greedy) out += '?';
            return;
    }
}

// The engine builds its automaton with every counted repeat copied out; nested counts can ask
// it for more states than memory holds, so a pattern that expands past this is refused.
constexpr std::uint64_t kMaxExpandedSize = 100000;

std::uint64_t expanded_size(const Node& n) {
    std::uint64_t size = 1;
    for (const Node& c : n.children) size += expanded_size(c);
    if (n.kind == Node::Kind::Repeat) {
        std::uint64_t copies = n.max == Node::kUnbounded ? std::uint64_t(n.min) + 1 : n.max;
        size = std::min<std::uint64_t>(size * std::max<std::uint64_t>(copies, 1),
                                       kMaxExpandedSize + 1);
    }
    return std::min<std::uint64_t>(size, kMaxExpandedSize + 1);
}

class StdProgram final : public Program {
  public:
    StdProgram(std::regex re, std::size_t groups) : re_(std::move(re)), groups_(groups) {}

    std::size_t group_count() const override { return groups_; }

    std::optional<std::vector<Regexp::Span>> exec(std::string_view subject) const override {
        std::cmatch m;
        if (!search(subject, m)) return std::nullopt;
        std::vector<Regexp::Span> spans;
        spans.reserve(groups_ + 1);
        for (std::size_t i = 0; i <= groups_; ++i) {
            if (i >= m.size() || !m[i].matched)
                spans.emplace_back(std::nullopt);
            else
                spans.emplace_back(
                    std::make_pair(static_cast<std::size_t>(m[i].first - subject.data()),
                                   static_cast<std::size_t>(m[i].second - subject.data())));
        }
        return spans;
    }

    bool test(std::string_view subject) const override {
        std::cmatch m;
        return search(subject, m);
    }

  private:
    bool search(std::string_view subject, std::cmatch& m) const {
        try {
            return std::regex_search(subject.data(), subject.data() + subject.size(), m, re_);
        } catch (const std::exception& e) {
            throw RegexpError(std::string("the regular-expression engine stopped: ") + e.what());
        }
    }

    std::regex re_;
    std::size_t groups_;
};

}  // namespace

std::shared_ptr<const Program> compile_program(const Tree& tree, bool ignore_case) {
    if (expanded_size(tree.root) > kMaxExpandedSize) unsupported("room for a pattern that large");
    Emission emission;
    emit(tree.root, emission);
    const std::string& source = emission.out;
    auto flags = std::regex::ECMAScript;
    if (ignore_case) flags |= std::regex::icase;
    std::regex re;
    try {
        re = std::regex(source, flags);
    } catch (const std::exception& e) {
        throw RegexpError(std::string("the regular-expression engine cannot run this pattern: ") +
                          e.what());
    }
    if (re.mark_count() != tree.group_count)
        throw RegexpError("the regular-expression translation lost its groups");
    return std::make_shared<StdProgram>(std::move(re), tree.group_count);
}

}  // namespace morvex::support::regexp_detail
