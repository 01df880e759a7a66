/*
 * Parses semantic version text into three numbers plus lists of pre-release and build identifiers,
 * writes it back, and orders two versions by precedence. Parsing cuts off build metadata at the
 * first '+', then the pre-release part at the first '-' in what remains, then reads exactly three
 * dot-separated numbers. Any bad piece makes the whole parse return nullopt, never a partly filled
 * value. The precedence comparison looks at the numbers and the pre-release identifiers only;
 * build metadata is kept and printed but never compared.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <limits>

namespace morvex::support {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A numeric identifier: digits only, no leading zero (a lone "0" is fine), fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || !all_digits(s)) return std::nullopt;
    if (s.size() > 1 && s.front() == '0') return std::nullopt;
    std::uint64_t n = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying, since n * 10 + d fits only while n <= (max - d) / 10: with n
        // = 1844674407370955161, a digit 5 still fits and gives exactly the 64-bit maximum, while
        // a digit 6 is refused.
        if (n > (kMax - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. Pre-release identifiers that are
// numeric must not carry leading zeros; build metadata identifiers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A leading, trailing or doubled dot, or an empty part such as the one after "1.2.3-",
        // gives an empty identifier and fails the whole list.
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!is_ident_char(c)) return std::nullopt;
        // Only pre-release identifiers take this check, so build metadata such as "001" passes.
        if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0')
            return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare as numbers and sort before alphanumeric ones, which compare in
// ASCII order. Numeric pre-release identifiers have no leading zeros, so a longer one is larger.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a);
    bool bn = all_digits(b);
    if (an && bn) {
        // Comparing lengths and then characters works for digit strings of any length, even ones
        // too long for 64 bits.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    std::string_view pre;
    std::string_view build;
    bool has_pre = false;
    bool has_build = false;

    // Build metadata starts at the first '+'; the pre-release part at the first '-' before it.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Searching only the part before '+' keeps a '-' inside build metadata from starting a
    // pre-release; later dashes stay in the identifier, as in "1.0.0-alpha-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }

    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int k = 0; k < 3; ++k) {
        std::size_t dot = k < 2 ? core.find('.', start) : std::string_view::npos;
        if (k < 2 && dot == std::string_view::npos) return std::nullopt;
        std::string_view piece = core.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto n = parse_number(piece);
        if (!n) return std::nullopt;
        *parts[k] = *n;
        start = dot + 1;
    }

    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids) return std::nullopt;
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids) return std::nullopt;
        v.build = std::move(*ids);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The first identifier is preceded by '-' (or '+') and the rest by '.', rebuilding the text
    // the parser accepts.
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
    return s;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release part has the higher precedence.
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // When all shared identifiers are equal, the longer list wins, so "1.0.0-alpha" sorts before
    // "1.0.0-alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace morvex::support
