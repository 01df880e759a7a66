/*
 * Turns a page call's JSON argument object into typed values for a command handler and keeps the
 * first problem found as the call's error text. ArgReader holds a reference to the arguments; each
 * typed read goes through member(), which returns nothing once an error is recorded, so after the
 * first failure every later read quietly returns its default. The constructor records an error at
 * once when the arguments are not an object. value() bypasses that state for callers that check
 * types themselves, and json_type_text supplies the type phrase used in messages.
 */
#include "host/args.hpp"

namespace morvex::host {

namespace {
// Shared null answered by value() for absent members or non-object arguments; being static, the
// returned reference never dangles.
const nlohmann::json kNull;
}  // namespace

// The three numeric storage kinds all read as "a number", so messages do not expose signed,
// unsigned or float storage; the default covers the library's remaining kinds, such as binary.
std::string json_type_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "a list";
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "a number";
        default:
            return "a value of another kind";
    }
}

// args_ is a reference, so the JSON must outlive the reader. For example, args `[1]` for "listen"
// records "invalid args for command `listen`: expected an object, got a list", and every read
// afterwards returns its default.
ArgReader::ArgReader(const nlohmann::json& args, std::string_view command)
    : args_(args), command_(command) {
    if (!args_.is_object())
        error_ = "invalid args for command `" + command_ + "`: expected an object, got " +
                 json_type_text(args_);
}

void ArgReader::fail(std::string_view name, std::string_view why) {
    // Only the first failure is kept, so the error text always names the earliest problem in read
    // order.
    if (error_) return;
    error_ = "invalid args `" + std::string(name) + "` for command `" + command_ +
             "`: " + std::string(why);
}

void ArgReader::wrong_type(std::string_view name, std::string_view expected,
                           const nlohmann::json& got) {
    fail(name, "expected " + std::string(expected) + ", got " + json_type_text(got));
}

// Returns a pointer into args_, or nullptr when the member is absent or null or an error is
// already recorded. Only required reads turn a missing member into an error; optional reads just
// get nullptr.
const nlohmann::json* ArgReader::member(std::string_view name, bool required) {
    if (error_) return nullptr;
    auto it = args_.find(name);
    // An explicit null counts as missing, so `{"label": null}` reads like an absent label.
    if (it == args_.end() || it->is_null()) {
        if (required) fail(name, "missing required key `" + std::string(name) + "`");
        return nullptr;
    }
    return &*it;
}

// On failure the result is an empty string, which is also a valid value, so callers must check
// ok() before using it.
std::string ArgReader::string(std::string_view name) {
    const nlohmann::json* v = member(name, true);
    if (!v) return {};
    if (!v->is_string()) {
        wrong_type(name, "a string", *v);
        return {};
    }
    return v->get<std::string>();
}

// max_bytes counts bytes of the stored UTF-8 text, not characters; the default SIZE_MAX sets no
// limit.
std::optional<std::string> ArgReader::optional_string(std::string_view name,
                                                      std::size_t max_bytes) {
    const nlohmann::json* v = member(name, false);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        wrong_type(name, "a string", *v);
        return std::nullopt;
    }
    const auto& text = v->get_ref<const std::string&>();
    // For example, with max_bytes 4 the text "hello" fails with "expected a string of at most 4
    // bytes, got 5".
    if (text.size() > max_bytes) {
        fail(name, "expected a string of at most " + std::to_string(max_bytes) + " bytes, got " +
                       std::to_string(text.size()));
        return std::nullopt;
    }
    return text;
}

// On failure this returns min, which cannot be told apart from a real min, so check ok().
// is_number_integer accepts signed and unsigned storage but not floats, so 1.0 fails as the wrong
// type.
std::int64_t ArgReader::integer(std::string_view name, std::int64_t min, std::int64_t max) {
    const nlohmann::json* v = member(name, true);
    if (!v) return min;
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    if (!v->is_number_integer()) {
        wrong_type(name, "a whole number from " + range, *v);
        return min;
    }
    // A number above the signed range is out of range as well.
    bool in_range = false;
    std::int64_t n = min;
    // Values the parser stored as unsigned are compared in unsigned space, which avoids an
    // overflowing cast. A negative max admits none of them, and min <= 0 makes every unsigned
    // value meet the lower bound. For example, with min 1 and max 23, 0 fails u >= 1; 2^63 against
    // kMaxPageInteger fails u <= max.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        in_range = max >= 0 && u <= static_cast<std::uint64_t>(max) &&
                   (min <= 0 || u >= static_cast<std::uint64_t>(min));
        if (in_range) n = static_cast<std::int64_t>(u);
    } else {
        n = v->get<std::int64_t>();
        in_range = n >= min && n <= max;
    }
    if (!in_range) {
        // dump() quotes the number exactly as received, so an out-of-range value shows in full.
        fail(name, "expected a whole number from " + range + ", got " + v->dump());
        return min;
    }
    return n;
}

// All or nothing: one non-string element fails the whole list and the result is empty, never a
// partial list.
std::vector<std::string> ArgReader::strings(std::string_view name) {
    const nlohmann::json* v = member(name, true);
    if (!v) return {};
    if (!v->is_array()) {
        wrong_type(name, "a list of strings", *v);
        return {};
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) {
            fail(name, "expected a list of strings, got " + json_type_text(item) + " in it");
            return {};
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Records no error and ignores earlier failures. An absent member and an explicit null both read
// as null; the reference points into args_ or at kNull.
const nlohmann::json& ArgReader::value(std::string_view name) const {
    if (!args_.is_object()) return kNull;
    auto it = args_.find(name);
    return it == args_.end() ? kNull : *it;
}

}  // namespace morvex::host
