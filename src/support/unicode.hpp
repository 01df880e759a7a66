// Unicode services the platform provides: letters and numbers, the identifier character classes,
// script names and the UTS #46 conversion of international domain names to ASCII. ICU serves them
// on Linux, the system's own functions on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvex::support::unicode {

// A letter (general category L*) or a number (N*) of any script.
bool is_letter_or_number(char32_t c);

// The ID_Start and ID_Continue properties.
bool is_id_start(char32_t c);
bool is_id_continue(char32_t c);

// Whether `name` is, exactly as written, one of the Unicode names or aliases of a script (as
// \p{Script=...} in a regular expression takes it).
bool is_script_value(std::string_view name);

// UTS #46 ToASCII of a UTF-8 domain as the URL parser's host parsing runs it (nontransitional,
// Bidi and joiner rules checked; hyphen placement and DNS lengths not). nullopt when the
// domain is refused or comes out empty.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace morvex::support::unicode
