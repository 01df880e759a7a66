/*
 * Turns URL text into a Url record and writes it back out, with host parsing (IPv4, IPv6, opaque
 * and domain) and percent-encoding as separate helpers. basic_parse decodes the input to code
 * points, then walks one pointer through a state machine. Each state either collects characters in
 * a shared buffer or writes fields of the Url, and it may hand the current character to the next
 * state by stepping the pointer back. Hosts go through parse_host_cp, and every component is
 * escaped through append_encoded with one of the nested percent-encode sets. The public functions
 * at the end wrap basic_parse for whole parses and for state-override updates of one component,
 * and rebuild the text from the stored fields.
 */
#include "support/url.hpp"

#include <array>
#include <cstring>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace morvex::support {
namespace {

// Sentinel that cp_at and at() return past either end of the input; it lies above U+10FFFF, so no
// real code point compares equal to it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
// Only A–Z move, by 32 to a–z; digits, punctuation and non-ASCII code points come back unchanged.
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
// Precondition: c is a hex digit; anything else yields a meaningless value. Example: 'B' lowers to
// 'b', giving 'b' - 'a' + 10 = 11.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// Controls below 0x20 and everything above 0x7E (DEL and all non-ASCII) are in every set. The
// Fragment set is its own branch. The other sets nest, each adding characters to the one before:
// Query, SpecialQuery (adds '), Path, Userinfo, and last the set used for any remaining enum
// value.
bool in_set(char32_t c, PercentEncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == PercentEncodeSet::C0Control) return false;
    if (set == PercentEncodeSet::Fragment)
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == PercentEncodeSet::Query) return query;
    if (set == PercentEncodeSet::SpecialQuery) return query || c == '\'';
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (set == PercentEncodeSet::Path) return path;
    bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                    (c >= '[' && c <= ']') || c == '|';
    if (set == PercentEncodeSet::Userinfo) return userinfo;
    return userinfo || c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
}

// A character outside the set is printable ASCII, because every set holds all the rest, so one
// byte is enough. Otherwise each byte that append_utf8 produces becomes %XX in upper-case hex;
// U+00E9 gives "%C3%A9".
void append_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

// These characters make any host invalid, opaque or not. '%' is absent, so an opaque host may keep
// existing percent escapes.
bool is_forbidden_host(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Used after ASCII conversion. It adds the remaining C0 controls, DEL and '%', so a '%' that
// survives decoding, such as one from "%25", fails the domain.
bool is_forbidden_domain(char32_t c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number parser: nullopt on failure; values above 2^32 saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part fails, which is how "1..2" is refused. A "0x"/"0X" prefix selects hex; a
    // leading 0 followed by more characters selects octal. So "0x7f" gives 127, "010" gives 8, and
    // "09" fails as octal.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has no digits left and counts as 0.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        char32_t c = static_cast<unsigned char>(ch);
        int d = -1;
        if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) d = static_cast<int>(c - '0');
        if (radix == 8 && c >= '0' && c <= '7') d = static_cast<int>(c - '0');
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The clamp keeps v * 16 far from uint64 overflow on long digit strings. 2^40 is still
        // above every limit parse_ipv4 checks (at most 256^4), so a clamped value is always
        // refused.
        if (v > (1ULL << 40)) v = 1ULL << 40;
    }
    return v;
}

// Always returns at least one part: "" gives {""}, "a..b" gives {"a", "", "b"}, and a trailing dot
// gives a trailing empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain is handed to the IPv4 parser. One trailing empty part (a trailing dot)
// is ignored unless it is the only part. "1.2.3.4." tests "4" and is true; "example.com" tests
// "com", which is not an IPv4 number, and is false; "a.0x" is true, because a bare "0x" parses as
// 0.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            if (!is_ascii_digit(static_cast<unsigned char>(c))) digits = false;
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    // Only one trailing dot is dropped; a second empty part fails later in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1;
    // numbers holds 1 to 4 entries here, so the limit is 256^(5 - n): 2^32 for one part, 256 for
    // four.
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    // Part i is the byte at 256^(3 - i), so the first part becomes the top byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t m = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) m *= 256;
        v += numbers[i] * m;
    }
    std::string out;
    // Prints the four bytes in decimal, top byte first.
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((v >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

// Parses the text between the brackets into eight 16-bit pieces. piece indexes the next piece to
// fill. compress remembers the piece at which "::" appeared, or -1 if there was none. It then
// prints the canonical bracketed form.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
    // A leading colon must be doubled. For "::1" the pointer skips both colons and piece and
    // compress both become 1; the 1 lands in piece 1 and is later moved to piece 7.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        // The colon after a piece was already consumed at the separator branch below, so a colon
        // seen here is the second one of "::". A second "::" in one address fails.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits are read per piece; a fifth digit is neither '.', ':' nor the
        // end, so it fails in the last branch below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dotted IPv4 tail: the pointer rewinds over the hex digits just read so they are reread
        // as decimal. At most piece 6 may be reached, leaving two pieces for the four bytes. Each
        // number must be 0–255 without a leading zero ("01" fails). Exactly four numbers are
        // required, and the tail ends the address.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int number = static_cast<int>(at(p) - '0');
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
                    address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            // A separating colon must be followed by more text, so "1:" fails. A following ':' is
            // handled as "::" on the next pass.
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // The pieces written after the "::" are swapped to the end of the array from the back, leaving
    // zeros in between. For "::1", swaps = 2 - 1 = 1, which swaps pieces 7 and 1. Without "::",
    // exactly eight pieces are required.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialize: compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    // At the start of the chosen run, "::" is written when it begins the address; otherwise ":" is
    // written, because the previous piece already added one. ignore0 then skips the rest of the
    // run. Pieces are lower-case hex without leading zeros, so the address with only piece 7 set
    // to 1 prints as "[::1]".
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Tested by byte, so any byte at or above 0x80, including bytes produced by percent-decoding,
    // sends the domain to the Unicode conversion.
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    // An all-ASCII domain is only lower-cased, whatever its "xn--" labels hold: rejecting
    // those that are not valid Punycode breaks addresses that work elsewhere.
    if (ascii) {
        std::string lowered;
        for (char c : domain)
            lowered += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        return lowered;
    }
    return unicode::domain_to_ascii(domain);
}

std::optional<std::string> parse_opaque_host(std::u32string_view in) {
    // The whole host is checked before anything is written, so a single space or '#' refuses it.
    // After that, only controls and non-ASCII are escaped.
    for (char32_t c : in)
        if (is_forbidden_host(c)) return std::nullopt;
    std::string out;
    for (char32_t c : in) append_encoded(out, c, PercentEncodeSet::C0Control);
    return out;
}

std::optional<std::string> parse_host_cp(std::u32string_view in, bool is_opaque) {
    // A host starting with '[' must end with ']' and is parsed as IPv6; "[" alone and "[]" both
    // fail.
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::nullopt;
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(in);
    std::string domain = percent_decode(utf8_encode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Two characters: an ASCII letter and ':', or when normalized is false also '|'. "C|" counts only
// in the unnormalized check.
bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool is_windows_drive_letter(const std::string& s, bool normalized) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || (!normalized && s[1] == '|'));
}

// True for a drive letter followed by the end of the text or by '/', '\\', '?' or '#'. "c:/x"
// matches; "c:x" and "cd:" do not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2) return false;
    if (!is_windows_drive_letter(s.substr(0, 2), false)) return false;
    if (s.size() == 2) return true;
    char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The percent-encoded spellings count as dots too. is_double_dot lowers the text first, so
// "%2E%2e" matches, while a two-character segment must be exactly "..".
bool is_single_dot(const std::string& s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(const std::string& s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A file URL whose path is a lone normalized drive letter keeps it, so ".." cannot climb above
// "C:". Popping an empty path is skipped.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

// Covers NUL through U+0020, so both C0 controls and space are trimmed.
bool is_c0_or_space(char32_t c) {
    return c <= 0x20;
}

// The basic URL parser. Returns false on failure.
bool basic_parse(std::string_view input_utf8, const Url* base, Url& url,
                 std::optional<UrlState> state_override) {
    // Trimming applies only to whole parses; state-override parses keep edge characters. Tab, LF
    // and CR are then removed everywhere, even inside components.
    std::u32string input = utf8_decode(input_utf8);
    if (!state_override) {
        std::size_t b = 0, e = input.size();
        while (b < e && is_c0_or_space(input[b])) ++b;
        while (e > b && is_c0_or_space(input[e - 1])) --e;
        input = input.substr(b, e - b);
    }
    std::u32string cleaned;
    for (char32_t c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    input = std::move(cleaned);

    // buffer collects the text of the component being read. at_sign_seen, password_token_seen and
    // inside_brackets carry authority and host details from one character to the next.
    UrlState state = state_override.value_or(UrlState::SchemeStart);
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(input.size());
    // Out-of-range indexes, including -1 after a restart, read as kEof.
    auto cp_at = [&](std::ptrdiff_t i) -> char32_t {
        return (i >= 0 && i < len) ? input[static_cast<std::size_t>(i)] : kEof;
    };
    auto remaining_from = [&](std::ptrdiff_t i) -> std::u32string_view {
        if (i >= len) return {};
        return std::u32string_view(input).substr(static_cast<std::size_t>(i));
    };

    // The pointer is signed so states can step back: "--pointer" followed by the loop's ++ makes
    // the next state read the same character again. The loop runs up to len, so the final pass
    // hands kEof to the current state, which flushes its buffer.
    for (std::ptrdiff_t pointer = 0; pointer <= len; ++pointer) {
        char32_t c = cp_at(pointer);
        // special is read before the state runs, so a scheme set in this pass affects only later
        // passes.
        bool special = url.is_special();
        switch (state) {
            // A leading letter starts a scheme. Anything else means the input has no scheme and is
            // reread as a relative reference; with an override the parse fails.
            case UrlState::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = UrlState::Scheme;
                } else if (!state_override) {
                    state = UrlState::NoScheme;
                    --pointer;
                } else {
                    return false;
                }
                break;
            case UrlState::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    std::string scheme = utf8_encode(buffer);
                    if (state_override) {
                        if (url.is_special() != is_special_scheme(scheme)) return true;
                        if ((url.includes_credentials() || url.port) && scheme == "file")
                            return true;
                        if (url.scheme == "file" && url.host && url.host->empty()) return true;
                    }
                    url.scheme = scheme;
                    if (state_override) {
                        // After a scheme change, a port equal to the new scheme's default is
                        // dropped; "https" with port 443 ends with no port.
                        if (url.port && url.port == default_port(url.scheme)) url.port.reset();
                        return true;
                    }
                    buffer.clear();
                    // Routing after the colon: file URLs go to File; a special scheme matching the
                    // base's may be relative ("http:foo" against an http base); other special
                    // schemes expect slashes. A non-special scheme followed by '/' reads a path or
                    // authority, consuming that slash. Otherwise the path is opaque, so
                    // "mailto:a@b" keeps "a@b" as its single segment.
                    if (url.scheme == "file") {
                        state = UrlState::File;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        state = UrlState::SpecialRelativeOrAuthority;
                    } else if (url.is_special()) {
                        state = UrlState::SpecialAuthoritySlashes;
                    } else if (cp_at(pointer + 1) == '/') {
                        state = UrlState::PathOrAuthority;
                        ++pointer;
                    } else {
                        url.opaque_path = true;
                        url.path = {""};
                        state = UrlState::OpaquePath;
                    }
                } else if (!state_override) {
                    buffer.clear();
                    state = UrlState::NoScheme;
                    // A character outside the scheme alphabet means the text was not a scheme. The
                    // loop's ++ restarts at index 0 as a relative reference, so "a/b" is reread
                    // whole.
                    pointer = -1;
                } else {
                    return false;
                }
                break;
            case UrlState::NoScheme:
                // Without a base nothing relative can be resolved. A base with an opaque path
                // accepts only a reference that starts with '#', which copies the base and
                // replaces its fragment.
                if (!base || (base->opaque_path && c != '#')) return false;
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    url.fragment = "";
                    state = UrlState::Fragment;
                } else if (base->scheme != "file") {
                    state = UrlState::Relative;
                    --pointer;
                } else {
                    state = UrlState::File;
                    --pointer;
                }
                break;
            case UrlState::SpecialRelativeOrAuthority:
                // "//" after a same-scheme special base starts a new authority; anything else
                // resolves against the base.
                if (c == '/' && cp_at(pointer + 1) == '/') {
                    state = UrlState::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = UrlState::Relative;
                    --pointer;
                }
                break;
            case UrlState::PathOrAuthority:
                if (c == '/') {
                    state = UrlState::Authority;
                } else {
                    state = UrlState::Path;
                    --pointer;
                }
                break;
            case UrlState::Relative:
                url.scheme = base->scheme;
                if (c == '/') {
                    state = UrlState::RelativeSlash;
                } else if (url.is_special() && c == '\\') {
                    state = UrlState::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = UrlState::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = UrlState::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = UrlState::Path;
                        --pointer;
                    }
                }
                break;
            case UrlState::RelativeSlash:
                // A second slash (or backslash when special) means a new authority. A single '/'
                // begins an absolute path that keeps the base's credentials, host and port.
                if (url.is_special() && (c == '/' || c == '\\')) {
                    state = UrlState::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = UrlState::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = UrlState::Path;
                    --pointer;
                }
                break;
            case UrlState::SpecialAuthoritySlashes:
                // Special schemes tolerate missing slashes: "http:example.com" still reaches
                // Authority with example.com.
                if (c == '/' && cp_at(pointer + 1) == '/') {
                    state = UrlState::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = UrlState::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;
            case UrlState::SpecialAuthorityIgnoreSlashes:
                // Skips any run of slashes and backslashes before the authority.
                if (c != '/' && c != '\\') {
                    state = UrlState::Authority;
                    --pointer;
                }
                break;
            case UrlState::Authority:
                // Each '@' moves the buffer into the credentials. A repeated '@' is prefixed with
                // "%40", so the last '@' is the delimiter: "a@b@c" gives username "a%40b" and host
                // "c". Only the first ':' splits username from password.
                if (c == '@') {
                    if (at_sign_seen) buffer = U"%40" + buffer;
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b,
                                       PercentEncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    // Credentials followed by nothing fail. Otherwise the pointer rewinds by the
                    // buffer length plus one, so after the loop's ++ the Host state rescans the
                    // host text from its first character.
                    if (at_sign_seen && buffer.empty()) return false;
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = UrlState::Host;
                } else {
                    buffer += c;
                }
                break;
            case UrlState::Host:
            case UrlState::Hostname:
                // With an override, file URLs parse their host in FileHost.
                if (state_override && url.scheme == "file") {
                    --pointer;
                    state = UrlState::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return false;
                    if (state_override == UrlState::Hostname) return false;
                    auto host = parse_host_cp(buffer, !special);
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = UrlState::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    --pointer;
                    // Special schemes need a non-empty host. An override may not empty the host
                    // while credentials or a port remain.
                    if (special && buffer.empty()) return false;
                    if (state_override && buffer.empty() &&
                        (url.includes_credentials() || url.port))
                        return false;
                    auto host = parse_host_cp(buffer, !special);
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = UrlState::PathStart;
                    if (state_override) return true;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;
            case UrlState::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\') || state_override) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            if (port > 65535) return false;
                        }
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                        if (state_override) return true;
                    }
                    if (state_override) return false;
                    state = UrlState::PathStart;
                    --pointer;
                } else {
                    return false;
                }
                break;
            case UrlState::File:
                // The host starts empty. Input that starts with a slash or backslash goes on to
                // FileSlash.
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = UrlState::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = UrlState::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = UrlState::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(remaining_from(pointer)))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = UrlState::Path;
                        --pointer;
                    }
                } else {
                    state = UrlState::Path;
                    --pointer;
                }
                break;
            case UrlState::FileSlash:
                if (c == '/' || c == '\\') {
                    state = UrlState::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(remaining_from(pointer)) &&
                            !base->path.empty() && is_windows_drive_letter(base->path[0], true))
                            url.path.push_back(base->path[0]);
                    }
                    state = UrlState::Path;
                    --pointer;
                }
                break;
            case UrlState::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (!state_override && is_windows_drive_letter(buffer, false)) {
                        state = UrlState::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        if (state_override) return true;
                        state = UrlState::PathStart;
                    } else {
                        auto host = parse_host_cp(buffer, !special);
                        if (!host) return false;
                        // "localhost" is stored as an empty host.
                        if (*host == "localhost") host = "";
                        url.host = *host;
                        if (state_override) return true;
                        buffer.clear();
                        state = UrlState::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;
            case UrlState::PathStart:
                // Special schemes skip one leading slash or backslash. Non-special schemes can go
                // straight to a query or fragment. An override on a URL with no host, at the end
                // of input, adds one empty segment.
                if (special) {
                    state = UrlState::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (!state_override && c == '?') {
                    url.query = "";
                    state = UrlState::Query;
                } else if (!state_override && c == '#') {
                    url.fragment = "";
                    state = UrlState::Fragment;
                } else if (c != kEof) {
                    state = UrlState::Path;
                    if (c != '/') --pointer;
                } else if (state_override && !url.host) {
                    url.path.emplace_back();
                }
                break;
            case UrlState::Path:
                // At a segment boundary, ".." pops a segment and "." is dropped. When either ends
                // the input, an empty segment is added, so "/a/b/.." gives "/a/" and "/a/." gives
                // "/a/". In the first segment of a file URL, "C|" is rewritten as "C:".
                if (c == kEof || c == '/' || (special && c == '\\') ||
                    (!state_override && (c == '?' || c == '#'))) {
                    std::string seg = utf8_encode(buffer);
                    bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(seg)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(seg) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(seg)) {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(seg, false))
                            seg[1] = ':';
                        url.path.push_back(seg);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = UrlState::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = UrlState::Fragment;
                    }
                } else {
                    // The buffer holds already-encoded text: keep it as code points of ASCII.
                    std::string enc;
                    // Characters are escaped as they arrive, so the dot checks see "%2e" spellings
                    // literally and a '?' kept under an override becomes "%3F".
                    append_encoded(enc, c, PercentEncodeSet::Path);
                    for (char e : enc) buffer += static_cast<unsigned char>(e);
                }
                break;
            case UrlState::OpaquePath:
                // Everything lands in the single segment path[0]; only controls and non-ASCII are
                // escaped.
                if (url.path.empty()) url.path.emplace_back();
                url.opaque_path = true;
                if (c == '?') {
                    url.query = "";
                    state = UrlState::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = UrlState::Fragment;
                } else if (c == ' ' && (cp_at(pointer + 1) == '?' || cp_at(pointer + 1) == '#')) {
                    // Written out so that dropping the query or fragment later cannot leave
                    // the path ending in a space.
                    url.path[0] += "%20";
                } else if (c != kEof) {
                    append_encoded(url.path[0], c, PercentEncodeSet::C0Control);
                }
                break;
            case UrlState::Query:
                // Raw characters are buffered and escaped once at the end of the query. Special
                // schemes also escape the apostrophe. With an override, '#' stays in the query as
                // "%23".
                if ((!state_override && c == '#') || c == kEof) {
                    if (!url.query) url.query = "";
                    for (char32_t b : buffer)
                        append_encoded(
                            *url.query, b,
                            special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = UrlState::Fragment;
                    }
                } else if (c != kEof) {
                    buffer += c;
                }
                break;
            case UrlState::Fragment:
                // Fragment characters are escaped one by one as they arrive.
                if (c != kEof) {
                    if (!url.fragment) url.fragment = "";
                    append_encoded(*url.fragment, c, PercentEncodeSet::Fragment);
                }
                break;
        }
    }
    return true;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// File and non-special schemes have no default port, so their ports are never dropped as defaults.
std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "ftp") return 21;
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

std::string Url::pathname() const {
    // Opaque paths print their one segment as is. Hierarchical paths prefix each segment with "/",
    // so {"a", ""} gives "/a/" and an empty path gives "".
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const auto& s : path) out += "/" + s;
    return out;
}

// An absent or empty query yields "", unlike href, which prints "?" for an empty query.
std::string Url::search() const {
    return (query && !query->empty()) ? "?" + *query : "";
}
std::string Url::hash() const {
    return (fragment && !fragment->empty()) ? "#" + *fragment : "";
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (includes_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    // With no host and a path starting with an empty segment, "/." keeps "//" from being read back
    // as an authority: path {"", "x"} prints "/.//x".
    if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    out += pathname();
    // Query and fragment are printed whenever present, even when empty.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
    Url url;
    // base may be null; relative input then fails in NoScheme.
    if (!basic_parse(input, base, url, std::nullopt)) return std::nullopt;
    return url;
}

bool parse_url_with_override(std::string_view input, Url& url, UrlState state_override) {
    // No base is passed, so relative resolution cannot happen; the outcome depends on the state
    // given and on the URL's current fields.
    return basic_parse(input, nullptr, url, state_override);
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    // The UTF-8 input is decoded to code points first, since parse_host_cp works on code points.
    return parse_host_cp(utf8_decode(input), is_opaque);
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
    std::string out;
    // Works on the decoded code points, so a multi-byte character is escaped as a whole into all
    // its bytes.
    for (char32_t c : utf8_decode(text)) append_encoded(out, c, set);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    // Works on bytes: a '%' not followed by two hex digits is copied literally, so "%zz" and a
    // trailing "%4" stay. "a%2Fb" becomes "a/b". The result may hold bytes that are not UTF-8.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(s[i + 2])));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace morvex::support
