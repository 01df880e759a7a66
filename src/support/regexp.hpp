// Regular expressions in ECMAScript syntax, read as a RegExp with the "v" flag reads them (and
// "i" on request). The syntax is checked and translated in our own code; the engine that runs
// the translation is the platform's: PCRE2 on Linux, the C++ library's ECMAScript engine on
// Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex::support {

// An invalid pattern, a valid one the engine cannot run, or a match the engine gave up on.
class RegexpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace regexp_detail {
class Program;
}

class Regexp {
  public:
    // A capture as byte offsets into the subject; nullopt for a group that did not take part.
    using Span = std::optional<std::pair<std::size_t, std::size_t>>;

    // Throws RegexpError.
    static Regexp compile(std::string_view pattern, bool ignore_case = false);

    // The first match, searching from the start of `subject` (UTF-8): [0] is the whole match,
    // then one span per capturing group. nullopt when nothing matches. Throws RegexpError when
    // the engine cannot finish (its limits), which is never read as "no match".
    std::optional<std::vector<Span>> exec(std::string_view subject) const;
    // The same without collecting the captures.
    bool test(std::string_view subject) const;

    std::size_t group_count() const;

  private:
    std::shared_ptr<const regexp_detail::Program> program_;
};

}  // namespace morvex::support
