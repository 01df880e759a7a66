#include "support/unicode_category.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unicode/uchar.h>
#endif

namespace morvex::support {

bool is_letter_or_number(char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
#if defined(_WIN32)
    // No ICU here: the system's character types. Letters are alphabetic characters that are not
    // combining marks; numbers are the digits the system knows.
    wchar_t units[2];
    int n = 1;
    if (c >= 0x10000) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        n = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    WORD type1[2] = {}, type3[2] = {};
    if (!GetStringTypeW(CT_CTYPE1, units, n, type1) || !GetStringTypeW(CT_CTYPE3, units, n, type3))
        return false;
    if (type1[0] & C1_DIGIT) return true;
    return (type1[0] & C1_ALPHA) && !(type3[0] & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK));
#else
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
#endif
}

}  // namespace morvex::support
