// Unicode general categories of single code points.
#pragma once

namespace morvex::support {

// True for a letter (general category L*) or a number (N*) of any script.
bool is_letter_or_number(char32_t c);

}  // namespace morvex::support
