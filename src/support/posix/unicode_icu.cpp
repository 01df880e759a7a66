/*
 * Answers Unicode character questions for the pattern parser and converts domain names to ASCII,
 * all through ICU. It covers general-category masks, the ID_Start and ID_Continue properties, and
 * exact script value names. Domain conversion uses a UTS #46 IDNA object that is opened once and
 * reused for every call.
 */
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "support/unicode.hpp"

namespace morvex::support::unicode {

bool is_letter_or_number(char32_t c) {
    // Values above U+10FFFF and surrogates are refused before ICU sees them, so they never count
    // as letters or numbers.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_id_start(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
}

bool is_id_continue(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

bool is_script_value(std::string_view name) {
    std::string text(name);
    int32_t value = u_getPropertyValueEnum(UCHAR_SCRIPT, text.c_str());
    if (value == UCHAR_INVALID_CODE) return false;
    // ICU matches names loosely; a pattern must spell one of them exactly.
    for (int choice = 0; choice < 8; ++choice) {
        const char* alias =
            u_getPropertyValueName(UCHAR_SCRIPT, value, static_cast<UPropertyNameChoice>(choice));
        if (alias && text == alias) return true;
    }
    return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Longer input is refused. At this bound, the buffer size domain.size() * 4 + 64 still fits
    // the int32_t lengths that the ICU calls take.
    if (domain.size() > 0x7FFFFFF) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Opened on the first call and kept for the life of the process. If the open fails, it stays
    // null and every later call returns nullopt.
    static UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (!idna) return std::nullopt;
    // The first attempt allows four bytes per input byte plus slack. On overflow, ICU has put the
    // needed length in n, and the call is repeated with n + 1 bytes and a fresh info.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked for URLs.
    std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                            UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                            UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Any reported error outside the ignored ones, such as a bidi or CONTEXTJ failure, refuses the
    // name. An empty result is refused as well.
    if (info.errors & ~ignored) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace morvex::support::unicode
