// Stand-in for ICU's UTS #46 conversion to ASCII in the Windows cross build, which has no ICU:
// the system's IdnToAscii does the conversion. Only non-ASCII host names (or ones that already
// carry "xn--") reach it.
#pragma once

#include <cstdint>

#include "unicode/uchar.h"

typedef int UErrorCode;
#define U_ZERO_ERROR 0
#define U_ILLEGAL_ARGUMENT_ERROR 1
#define U_BUFFER_OVERFLOW_ERROR 15
#define U_FAILURE(x) ((x) > U_ZERO_ERROR)

struct UIDNA;
struct UIDNAInfo {
    std::int16_t size;
    UBool isTransitionalDifferent;
    UBool reservedB3;
    std::uint32_t errors;
    std::int32_t reservedI2;
    std::int32_t reservedI3;
};
#define UIDNA_INFO_INITIALIZER \
    { static_cast<std::int16_t>(sizeof(UIDNAInfo)), 0, 0, 0, 0, 0 }

#define UIDNA_CHECK_BIDI 4
#define UIDNA_CHECK_CONTEXTJ 8
#define UIDNA_NONTRANSITIONAL_TO_ASCII 0x10
#define UIDNA_NONTRANSITIONAL_TO_UNICODE 0x20

#define UIDNA_ERROR_EMPTY_LABEL 1
#define UIDNA_ERROR_LABEL_TOO_LONG 2
#define UIDNA_ERROR_DOMAIN_NAME_TOO_LONG 4
#define UIDNA_ERROR_LEADING_HYPHEN 8
#define UIDNA_ERROR_TRAILING_HYPHEN 0x10
#define UIDNA_ERROR_HYPHEN_3_4 0x20

UIDNA* uidna_openUTS46(std::uint32_t options, UErrorCode* status);
std::int32_t uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, std::int32_t length,
                                    char* dest, std::int32_t capacity, UIDNAInfo* info,
                                    UErrorCode* status);
