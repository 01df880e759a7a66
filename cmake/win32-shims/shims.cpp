// The Windows cross build's stand-ins for PCRE2 and ICU (see the headers beside this file).
#include <windows.h>

#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <new>
#include <regex>
#include <string>
#include <vector>

// --- PCRE2 -----------------------------------------------------------------------------------

struct pcre2_code {
    // The compiled ECMAScript expression; captures keeps its group count from compile time so
    // pcre2_pattern_info can answer without the regex.
    std::regex regex;
    std::uint32_t captures = 0;
};
struct pcre2_compile_context {};
struct pcre2_match_data {
    // Start and end byte offsets, two slots per pair, with PCRE2_UNSET for groups that took no
    // part in the match.
    std::vector<PCRE2_SIZE> ovector;
};

pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context*) {
    return new (std::nothrow) pcre2_compile_context();
}
void pcre2_compile_context_free(pcre2_compile_context* cc) {
    delete cc;
}
int pcre2_set_newline(pcre2_compile_context*, std::uint32_t) {
    return 0;
}
int pcre2_set_compile_extra_options(pcre2_compile_context*, std::uint32_t) {
    return 0;
}

// Only PCRE2_CASELESS is honoured; the other option bits and the compile context are ignored.
// PCRE2_ZERO_TERMINATED has the same value as PCRE2_UNSET, so a length of all ones means the
// pattern runs up to its NUL.
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, std::uint32_t options,
                          int* error_code, PCRE2_SIZE* error_offset, pcre2_compile_context*) {
    const char* text = reinterpret_cast<const char*>(pattern);
    std::string source =
        length == PCRE2_ZERO_TERMINATED ? std::string(text) : std::string(text, length);
    auto flags = std::regex::ECMAScript;
    if (options & PCRE2_CASELESS) flags |= std::regex::icase;
    try {
        auto* code = new pcre2_code();
        // The inner handler frees the half-built object before rethrowing. The outer handler,
        // which also catches a failed allocation from new, then only reports: code 101, offset 0,
        // and nullptr returned.
        try {
            code->regex = std::regex(source, flags);
        } catch (...) {
            delete code;
            throw;
        }
        code->captures = static_cast<std::uint32_t>(code->regex.mark_count());
        return code;
    } catch (const std::exception&) {
        if (error_code) *error_code = 101;
        if (error_offset) *error_offset = 0;
        return nullptr;
    }
}

void pcre2_code_free(pcre2_code* code) {
    delete code;
}

// Only the capture count is answered; any other query, or a null code, gives PCRE2_ERROR_BADOPTION
// and leaves where untouched.
int pcre2_pattern_info(const pcre2_code* code, std::uint32_t what, void* where) {
    if (what != PCRE2_INFO_CAPTURECOUNT || !code) return PCRE2_ERROR_BADOPTION;
    *static_cast<std::uint32_t*>(where) = code->captures;
    return 0;
}

pcre2_match_data* pcre2_match_data_create(std::uint32_t pairs, pcre2_general_context*) {
    auto* md = new (std::nothrow) pcre2_match_data();
    // Two slots per pair and at least one pair: pairs 3 gives six slots, pairs 0 gives two.
    if (md) md->ovector.assign(2 * static_cast<std::size_t>(pairs ? pairs : 1), PCRE2_UNSET);
    return md;
}
void pcre2_match_data_free(pcre2_match_data* md) {
    delete md;
}

// The options argument is ignored. The search begins at text + start, but the offsets stored below
// are measured from text, so they stay absolute within the subject.
int pcre2_match(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start,
                std::uint32_t, pcre2_match_data* md, pcre2_match_context*) {
    const char* text = reinterpret_cast<const char*>(subject);
    if (length == PCRE2_ZERO_TERMINATED) length = std::char_traits<char>::length(text);
    std::cmatch m;
    if (!std::regex_search(text + start, text + length, m, code->regex)) return PCRE2_ERROR_NOMATCH;
    // Every slot is reset first, so groups that did not match, and values left by an earlier
    // match, read as PCRE2_UNSET.
    std::fill(md->ovector.begin(), md->ovector.end(), PCRE2_UNSET);
    std::size_t pairs = md->ovector.size() / 2;
    int highest = 0;
    // Groups beyond the vector are dropped. Example: two groups, room for three pairs, and group 2
    // unmatched; m.size() is 3, highest ends at 1, and the call returns 2.
    for (std::size_t i = 0; i < m.size() && i < pairs; ++i) {
        if (!m[i].matched) continue;
        md->ovector[2 * i] = static_cast<PCRE2_SIZE>(m[i].first - text);
        md->ovector[2 * i + 1] = static_cast<PCRE2_SIZE>(m[i].second - text);
        highest = static_cast<int>(i);
    }
    // Like PCRE2: one more than the highest pair set, or 0 when the pairs are too few.
    return m.size() > pairs ? 0 : highest + 1;
}

// Points into the match data's vector, which is sized once at creation, so the pointer is good
// until md is freed.
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data* md) {
    return md->ovector.data();
}

// --- ICU -------------------------------------------------------------------------------------

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
    // ASCII is classified exactly: only letters start an identifier, while digits and underscore
    // may continue one.
    if (c < 0x80) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (which == UCHAR_ID_START) return alpha;
        return alpha || (c >= '0' && c <= '9') || c == '_';
    }
    // Values past the Unicode range and lone surrogates have neither property.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    wchar_t units[2];
    int n = 1;
    // A supplementary character becomes a UTF-16 surrogate pair for the system call: 0x1F600 gives
    // 0xD83D then 0xDE00.
    if (c >= 0x10000) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        n = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    // If either classification call fails the answer is no; only the first unit's entries are
    // read.
    WORD type1[2] = {}, type3[2] = {};
    if (!GetStringTypeW(CT_CTYPE1, units, n, type1) || !GetStringTypeW(CT_CTYPE3, units, n, type3))
        return 0;
    // A starting letter is alphabetic and not flagged nonspacing or diacritic. Continuation also
    // accepts alphabetic marks, digits and vowel marks.
    bool letter = (type1[0] & C1_ALPHA) && !(type3[0] & (C3_NONSPACING | C3_DIACRITIC));
    if (which == UCHAR_ID_START) return letter;
    return letter || (type1[0] & C1_ALPHA) || (type1[0] & C1_DIGIT) ||
           (type3[0] & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK));
}

// Options are ignored and nothing is allocated: each call returns the address of the same static
// token, which the converter never reads.
UIDNA* uidna_openUTS46(std::uint32_t, UErrorCode* status) {
    static int token;
    *status = U_ZERO_ERROR;
    return reinterpret_cast<UIDNA*>(&token);
}

std::int32_t uidna_nameToASCII_UTF8(const UIDNA*, const char* name, std::int32_t length, char* dest,
                                    std::int32_t capacity, UIDNAInfo* info, UErrorCode* status) {
    if (info) info->errors = 0;
    // Each system call runs twice, first without a buffer to learn the length and then to fill it.
    // Invalid UTF-8, or a name the converter rejects, gives U_ILLEGAL_ARGUMENT_ERROR and 0.
    // info->errors is always left at 0.
    int wide_n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, length, nullptr, 0);
    if (wide_n <= 0) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, length, wide.data(), wide_n);
    int ascii_n = IdnToAscii(0, wide.data(), wide_n, nullptr, 0);
    if (ascii_n <= 0) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    std::wstring ascii(static_cast<std::size_t>(ascii_n), L'\0');
    IdnToAscii(0, wide.data(), wide_n, ascii.data(), ascii_n);
    // When dest is too small it is left unwritten, and the needed length comes back with
    // U_BUFFER_OVERFLOW_ERROR.
    if (ascii_n > capacity) {
        *status = U_BUFFER_OVERFLOW_ERROR;
        return ascii_n;
    }
    // Each UTF-16 unit is narrowed to one byte, with A to Z folded to lower case. Nothing is
    // written past ascii_n bytes.
    for (int i = 0; i < ascii_n; ++i) {
        wchar_t ch = ascii[static_cast<std::size_t>(i)];
        // IdnToAscii lower-cases and maps like UTS #46; its output is plain ASCII.
        dest[i] = static_cast<char>(ch >= L'A' && ch <= L'Z' ? ch - L'A' + L'a' : ch);
    }
    *status = U_ZERO_ERROR;
    return ascii_n;
}
