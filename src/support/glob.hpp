// Shell-style glob patterns over labels: `*` and `**` match any run of characters, `?` one
// character, `[...]` one character of a set or range (`[!...]` one outside it).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::support {

class GlobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Glob {
  public:
    // Compiles the pattern once; throws GlobError for an unterminated bracket.
    explicit Glob(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }
    bool operator==(const Glob& other) const { return text_ == other.text_; }

  private:
    enum class Kind { Char, AnyChar, AnySequence, Set };
    struct Range {
        char32_t lo, hi;
    };
    struct Token {
        Kind kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };
    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace morvex::support
