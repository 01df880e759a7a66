// UTF-8 to code points and back. One decoder for every place that takes outside bytes as text:
// each maximal ill-formed subsequence becomes one U+FFFD, as the WHATWG decoder does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace morvex::support {

inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s` (not empty), or, when there is none,
// minus the length of the maximal ill-formed subsequence there (at least 1): the bytes that one
// U+FFFD replaces.
inline int utf8_sequence_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;  // no overlong forms
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        need = 2;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < lo || b > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

namespace detail {
// Bytes at the start of `s` that are ASCII, found eight at a time: service output is mostly
// ASCII and is checked line by line at full speed.
inline std::size_t ascii_prefix(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}
}  // namespace detail

inline bool is_valid_utf8(std::string_view s) {
    for (;;) {
        s.remove_prefix(detail::ascii_prefix(s));
        if (s.empty()) return true;
        int n = utf8_sequence_length(s);
        if (n < 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (;;) {
        std::size_t ascii = detail::ascii_prefix(s);
        out.append(s.substr(0, ascii));
        s.remove_prefix(ascii);
        if (s.empty()) return out;
        int n = utf8_sequence_length(s);
        if (n > 0) {
            out.append(s.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append(UTF8_REPLACEMENT);
            n = -n;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point of the well-formed sequence of `n` bytes (utf8_sequence_length's answer) at
// the start of `s`.
inline char32_t utf8_code_point(std::string_view s, int n) {
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(s[0]) & lead_bits[n];
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
}

inline std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    while (!s.empty()) {
        int n = utf8_sequence_length(s);
        if (n < 0) {
            out += U'\uFFFD';
            s.remove_prefix(static_cast<std::size_t>(-n));
            continue;
        }
        out += utf8_code_point(s, n);
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string utf8_encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

}  // namespace morvex::support
