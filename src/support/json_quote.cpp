#include "support/json_quote.hpp"

#include <nlohmann/json.hpp>

namespace morvex::support {

void append_json_quoted(std::string& out, std::string_view text) {
    std::string quoted = nlohmann::json(std::string(text))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    out.reserve(out.size() + quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (static_cast<unsigned char>(quoted[i]) == 0xE2 && i + 2 < quoted.size() &&
            static_cast<unsigned char>(quoted[i + 1]) == 0x80) {
            auto last = static_cast<unsigned char>(quoted[i + 2]);
            if (last == 0xA8 || last == 0xA9) {
                out += last == 0xA8 ? "\\u2028" : "\\u2029";
                // Skips the two continuation bytes that the escape has already replaced.
                i += 2;
                continue;
            }
        }
        out += quoted[i];
    }
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_json_quoted(out, text);
    return out;
}

}  // namespace morvex::support
