// A text written as a JSON string, safe to place inside a script.
#pragma once

#include <string>
#include <string_view>

namespace morvex::support {

// Appends `text` as a JSON string (RFC 8259): in quotation marks, with the quotation mark, the
// backslash and control characters escaped. U+2028 and U+2029 are escaped too, since older
// script parsers end a line at them. Invalid UTF-8 becomes U+FFFD.
void append_json_quoted(std::string& out, std::string_view text);

std::string json_quote(std::string_view text);

}  // namespace morvex::support
