// Glob patterns: "pattern\ntext".
#include "support/glob.hpp"
#include "check.hpp"

// Under the fuzzer the first line is the pattern and the rest is text to match; matching the
// pattern against itself covers inputs without a newline.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = morvex::fuzz::as_text(data, size);
    auto newline = text.find('\n');
    std::string_view pattern = text.substr(0, newline);
    try {
        // A pattern that fails to build throws GlobError, which ends the run with 0.
        morvex::support::Glob glob(pattern);
        (void)glob.matches(pattern);
        if (newline != std::string_view::npos) (void)glob.matches(text.substr(newline + 1));
    } catch (const morvex::support::GlobError&) {
    }
    return 0;
}
