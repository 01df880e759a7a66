#include "host/page_call.hpp"

#include "host/args.hpp"

namespace morvex::host {

namespace {

// The code unit of the escape "\uXXXX" at `at` (where the backslash is), or -1.
long escaped_code_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const char c = text[k];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The JSON text parsed, with lone surrogates as U+FFFD; discarded when it is no JSON text.
nlohmann::json parse_page_json(std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    // The page's own strings may hold lone surrogates, which the parser refuses: only then is
    // the text looked through.
    if (value.is_discarded() && replace_lone_surrogates(text))
        value = nlohmann::json::parse(text, nullptr, false);
    return value;
}

}  // namespace

std::string call_too_large_tail() {
    return " characters of JSON text, at most " + std::to_string(kMaxCallLength) + " are accepted";
}

std::string call_too_large_text(std::size_t length) {
    return std::string(kCallTooLargeLead) + std::to_string(length) + call_too_large_tail();
}

bool replace_lone_surrogates(std::string& text) {
    constexpr std::size_t kNone = std::string::npos;
    bool replaced = false;
    auto replace = [&](std::size_t at) {
        text.replace(at + 2, 4, "fffd");
        replaced = true;
    };
    bool in_string = false;
    // The escape of a high surrogate that waits for its low half right after it.
    std::size_t high = kNone;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c != '\\') {
            if (high != kNone) replace(high);
            high = kNone;
            in_string = c != '"';
            continue;
        }
        const long unit = escaped_code_unit(text, i);
        if (unit < 0) {
            // Another escape ("\\", "\""): its character is no string's end.
            if (high != kNone) replace(high);
            high = kNone;
            ++i;
            continue;
        }
        const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high != kNone) {
            const std::size_t pending = high;
            high = kNone;
            if (is_low) {
                i += 5;
                continue;
            }
            replace(pending);
        }
        if (is_high)
            high = i;
        else if (is_low)
            replace(i);
        i += 5;
    }
    if (high != kNone) replace(high);
    return replaced;
}

std::string call_message_lead(std::string_view secret) {
    return "[\"" + std::string(secret) + "\",";
}

std::variant<PageCall, std::string> read_page_call(std::string message) {
    nlohmann::json call = parse_page_json(message);
    if (!call.is_array() || call.size() != 3)
        return std::string("the call is not in the page API's form");
    nlohmann::json& key = call[1];
    if (!key.is_string()) return "invalid command: expected a string, got " + json_type_text(key);
    return PageCall{std::move(key.get_ref<std::string&>()), std::move(call[2])};
}

}  // namespace morvex::host
