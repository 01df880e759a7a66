#include <windows.h>

#include "support/unicode.hpp"

namespace morvex::support::unicode {
namespace {

// The character-type words of one code point; false for surrogates and beyond U+10FFFF.
bool string_types(char32_t c, WORD& type1, WORD& type3) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    wchar_t units[2];
    int n = 1;
    if (c >= 0x10000) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        n = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    WORD t1[2] = {}, t3[2] = {};
    if (!GetStringTypeW(CT_CTYPE1, units, n, t1) || !GetStringTypeW(CT_CTYPE3, units, n, t3))
        return false;
    type1 = t1[0];
    type3 = t3[0];
    return true;
}

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The identifier characters no character type gives: Other_ID_Start and Other_ID_Continue.
bool is_other_id_start(char32_t c) {
    return c == 0x1885 || c == 0x1886 || c == 0x2118 || c == 0x212E || c == 0x309B || c == 0x309C;
}
bool is_other_id_continue(char32_t c) {
    return c == 0x00B7 || c == 0x0387 || (c >= 0x1369 && c <= 0x1371) || c == 0x19DA;
}

// Whether every "xn--" label of an ASCII domain decodes: the system's conversion to ASCII
// passes such labels through unchecked.
bool ace_labels_decode(const std::wstring& ascii) {
    std::size_t start = 0;
    while (start <= ascii.size()) {
        std::size_t dot = ascii.find(L'.', start);
        std::size_t end = dot == std::wstring::npos ? ascii.size() : dot;
        std::wstring label = ascii.substr(start, end - start);
        if (label.size() >= 4 && (label[0] == L'x' || label[0] == L'X') &&
            (label[1] == L'n' || label[1] == L'N') && label[2] == L'-' && label[3] == L'-') {
            if (IdnToUnicode(0, label.data(), static_cast<int>(label.size()), nullptr, 0) <= 0)
                return false;
        }
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

// Letters are alphabetic characters that are not combining marks; numbers are the digits the
// system knows.
bool is_letter_or_number(char32_t c) {
    WORD type1 = 0, type3 = 0;
    if (!string_types(c, type1, type3)) return false;
    if (type1 & C1_DIGIT) return true;
    return (type1 & C1_ALPHA) && !(type3 & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK));
}

// The system has no identifier properties: ASCII is exact, other characters are approximated
// by the letter, digit and mark classes.
bool is_id_start(char32_t c) {
    if (c < 0x80) return is_ascii_alpha(c);
    if (is_other_id_start(c)) return true;
    WORD type1 = 0, type3 = 0;
    if (!string_types(c, type1, type3)) return false;
    return (type1 & C1_ALPHA) && !(type3 & (C3_NONSPACING | C3_DIACRITIC));
}

bool is_id_continue(char32_t c) {
    if (c < 0x80) return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_';
    if (is_other_id_start(c) || is_other_id_continue(c)) return true;
    WORD type1 = 0, type3 = 0;
    if (!string_types(c, type1, type3)) return false;
    return (type1 & (C1_ALPHA | C1_DIGIT)) ||
           (type3 & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK));
}

// The system keeps no script names; this build's regular-expression engine has no property
// classes either.
bool is_script_value(std::string_view) {
    return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (domain.empty() || domain.size() > 0x7FFFFFF) return std::nullopt;
    const int length = static_cast<int>(domain.size());
    int wide_n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), length, nullptr, 0);
    if (wide_n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), length, wide.data(), wide_n);
    int ascii_n = IdnToAscii(0, wide.data(), wide_n, nullptr, 0);
    if (ascii_n <= 0) return std::nullopt;
    std::wstring ascii(static_cast<std::size_t>(ascii_n), L'\0');
    if (IdnToAscii(0, wide.data(), wide_n, ascii.data(), ascii_n) <= 0) return std::nullopt;
    if (!ace_labels_decode(ascii)) return std::nullopt;
    std::string out;
    out.reserve(ascii.size());
    for (wchar_t ch : ascii) {
        if (ch >= 0x80) return std::nullopt;
        // IdnToAscii maps like UTS #46 but keeps ASCII capitals.
        out += static_cast<char>(ch >= L'A' && ch <= L'Z' ? ch - L'A' + L'a' : ch);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace morvex::support::unicode
