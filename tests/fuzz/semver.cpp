// Semantic versions: a valid version prints back unchanged and has the precedence of itself.
#include <compare>

#include "check.hpp"
#include "support/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = morvex::fuzz::as_text(data, size);
    auto version = morvex::support::SemVer::parse(text);
    if (!version) return 0;
    std::string printed = version->to_string();
    if (printed != text) morvex::fuzz::disagree("a valid version prints otherwise", text, printed);
    if (morvex::support::compare_precedence(*version, *version) != std::strong_ordering::equal)
        morvex::fuzz::disagree("a version does not equal itself", text, printed);
    return 0;
}
