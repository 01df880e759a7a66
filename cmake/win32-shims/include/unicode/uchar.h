// Stand-in for ICU's character properties in the Windows cross build, which has no ICU: the
// identifier properties from the system's character classes (ASCII exact, other characters
// approximated by the letter, digit and mark classes).
#pragma once

#include <cstdint>

typedef std::int32_t UChar32;
typedef std::int8_t UBool;

enum UProperty { UCHAR_ID_CONTINUE = 15, UCHAR_ID_START = 16 };

UBool u_hasBinaryProperty(UChar32 c, UProperty which);
