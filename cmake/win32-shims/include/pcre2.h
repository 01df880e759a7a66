// Stand-in for the part of PCRE2's 8-bit API that the URL patterns use, for the Windows cross
// build, which has no PCRE2. Expressions run on the C++ library's ECMAScript engine over the
// UTF-8 bytes: equal results for the ASCII patterns of the capability table, but without
// PCRE2's Unicode character semantics.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif

typedef const unsigned char* PCRE2_SPTR;
typedef std::size_t PCRE2_SIZE;
#define PCRE2_UNSET (~static_cast<PCRE2_SIZE>(0))
#define PCRE2_ZERO_TERMINATED (~static_cast<PCRE2_SIZE>(0))

#define PCRE2_ALLOW_EMPTY_CLASS 0x00000001u
#define PCRE2_ALT_BSUX 0x00000002u
#define PCRE2_CASELESS 0x00000008u
#define PCRE2_DOLLAR_ENDONLY 0x00000010u
#define PCRE2_MATCH_UNSET_BACKREF 0x00000200u
#define PCRE2_NEVER_BACKSLASH_C 0x00100000u
#define PCRE2_UTF 0x00080000u
#define PCRE2_EXTRA_ALT_BSUX 0x00000020u
#define PCRE2_NEWLINE_ANYCRLF 5
#define PCRE2_INFO_CAPTURECOUNT 4
#define PCRE2_ERROR_NOMATCH (-1)
#define PCRE2_ERROR_BADOPTION (-34)

struct pcre2_code;
struct pcre2_compile_context;
struct pcre2_match_data;
struct pcre2_general_context;
struct pcre2_match_context;

pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context*);
void pcre2_compile_context_free(pcre2_compile_context*);
int pcre2_set_newline(pcre2_compile_context*, std::uint32_t);
int pcre2_set_compile_extra_options(pcre2_compile_context*, std::uint32_t);
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, std::uint32_t options,
                          int* error_code, PCRE2_SIZE* error_offset, pcre2_compile_context*);
void pcre2_code_free(pcre2_code*);
int pcre2_pattern_info(const pcre2_code*, std::uint32_t what, void* where);
pcre2_match_data* pcre2_match_data_create(std::uint32_t pairs, pcre2_general_context*);
void pcre2_match_data_free(pcre2_match_data*);
int pcre2_match(const pcre2_code*, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start,
                std::uint32_t options, pcre2_match_data*, pcre2_match_context*);
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data*);
