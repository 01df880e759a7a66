// Reading the argument object of a page call. Every read checks the member's type (and range);
// the first failure is kept and becomes the call's error text, so a handler reads what it needs,
// then answers either the error or its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvex::host {

// The largest integer a page can send exactly (2^53 - 1).
inline constexpr std::int64_t kMaxPageInteger = (std::int64_t{1} << 53) - 1;

class ArgReader {
  public:
    // `command` names the command in error texts ("listen", not "plugin:event|listen").
    ArgReader(const nlohmann::json& args, std::string_view command);

    // A required text member.
    std::string string(std::string_view name);
    // A text member that may be absent or null; at most `max_bytes` long.
    std::optional<std::string> optional_string(std::string_view name,
                                               std::size_t max_bytes = SIZE_MAX);
    // A required whole number from `min` to `max`.
    std::int64_t integer(std::string_view name, std::int64_t min, std::int64_t max);
    // A required list of texts.
    std::vector<std::string> strings(std::string_view name);
    // A member of any type; null when absent.
    const nlohmann::json& value(std::string_view name) const;

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    // Records a failure of a member found wrong by the caller's own rule.
    void fail(std::string_view name, std::string_view why);

  private:
    const nlohmann::json* member(std::string_view name, bool required);
    void wrong_type(std::string_view name, std::string_view expected, const nlohmann::json& got);

    const nlohmann::json& args_;
    std::string command_;
    std::optional<std::string> error_;
};

// "a string", "a number", ... for error texts.
std::string json_type_text(const nlohmann::json& value);

}  // namespace morvex::host
